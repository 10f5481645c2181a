/*
 * Drives one run from the prompt to the final answer, alternating between the language model and
 * the tools it asks for. run_with creates the task record and hands over to run_loop; if that
 * returns an error or throws, run_with also closes the record. Each step sends the whole
 * conversation, stores the usage so far, and then either answers the tool uses in a new user
 * message or finishes. Within a step, a refusal becomes an error result the model can read and
 * react to, whereas an AgentError that Turns returns ends the run.
 */
#include "agent-core/src/agent.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "agent-core/src/memory_prompt.h"
#include "agent-core/src/remember_tool.h"
#include "agent-core/src/turn_helpers.h"

namespace agent_core::agent {

namespace {

// Remembered facts a run's system text holds at most.
constexpr std::size_t kRecallLimit = 24;

ContentBlock error_result(std::string_view tool_use_id, std::string text) {
    std::vector<ContentBlock> content;
    // The message travels as ordinary text content; the true passed below is what marks the result
    // as an error.
    content.push_back(ContentBlock::text(std::move(text)));
    return ContentBlock::tool_result(tool_use_id, std::move(content), true);
}

ContentBlock result_of(std::string_view tool_use_id, std::vector<ContentBlock> content) {
    return ContentBlock::tool_result(tool_use_id, std::move(content), false);
}

// The texts of all text blocks, joined with one space (empty blocks take part).
std::string joined_text(const std::vector<ContentBlock>& content) {
    std::string text;
    // A flag is needed because an empty text cannot show whether a block came before: "" and "b"
    // must give " b".
    bool first = true;
    for (const ContentBlock& block : content) {
        const auto* part = block.get_if<ContentBlock::Text>();
        if (!part) continue;
        if (!first) text += ' ';
        text += part->text;
        first = false;
    }
    return text;
}

// What one run keeps between turns.
struct Turns {
    // These four are references, so what they refer to must outlive this object; run_loop keeps it
    // as a local and passes in its own parameters.
    const AgentConfig& config;
    const RunServices& services;
    const Ctx& ctx;
    const CancelToken& cancel;
    // Must stay declared before gate: members are initialised in declaration order, and gate is
    // built from bounds.
    Bounds bounds;
    ToolRegistry registry;
    Gate gate;

    Turns(const AgentConfig& config, const RunServices& services, const Ctx& ctx, const CancelToken& cancel)
        : config(config),
          services(services),
          ctx(ctx),
          cancel(cancel),
          bounds(config.bounds()),
          registry(services.registry),
          gate(config.approval_timeout, services.policy, services.approver, bounds, config.attended) {}

    // The result of one computer tool use; an error ends the run.
    Result<ContentBlock> computer(const ContentBlock::ToolUse& use) {
        Action action;
        // Input that cannot be read goes back to the model as an error result before the gate or
        // the backend is involved, so the model can try again.
        if (platform::json::Status read = types::action_from_json(use.input, action); !read) {
            return error_result(use.id, "could not parse action: " + read.text());
        }
        std::optional<AppIdentity> app;
        // For an action that targets an app without having a point, app_point is empty and the
        // backend is asked for the frontmost app. Other actions go to the gate with no app.
        if (backend::targets_app(action)) app = services.backend->app_at(backend::app_point(action));
        Result<std::optional<std::string>> verdict =
            gate.consult(Proposal::ComputerAction{&action, std::move(app)}, ctx, cancel);
        // The verdict has three outcomes: an error ends the run, a text is a refusal handed to the
        // model, and an empty value lets the action go ahead.
        if (!verdict) return verdict.error();
        if (*verdict) return error_result(use.id, std::move(**verdict));

        Result<std::optional<std::string>> done = services.backend->execute(action, cancel);
        // A failed action ends the run, unlike a failed registry tool, whose error the model gets
        // to read.
        if (!done) return done.error();
        ctx.emit(EventKind::Action, describe(action));
        std::vector<ContentBlock> content;
        // A text answer such as "cursor at [5, 7]" is sent alone; without one, a new screenshot
        // shows the model what the action led to.
        if (*done) {
            content.push_back(ContentBlock::text(std::move(**done)));
        } else {
            Result<Screenshot> shot = services.backend->capture();
            if (!shot) return shot.error();
            content.push_back(ContentBlock::text("screenshot"));
            content.push_back(ContentBlock::image(*shot));
        }
        return result_of(use.id, std::move(content));
    }

    // The result of one registry tool use; an error ends the run.
    Result<ContentBlock> tool(const ContentBlock::ToolUse& use) {
        std::shared_ptr<Tool> tool = registry.find(use.name);
        // Settled before the gate, so no approval is sought for a tool that does not exist.
        if (!tool) return error_result(use.id, "unknown tool: " + use.name);
        Result<std::optional<std::string>> verdict =
            gate.consult(Proposal::ToolCall{use.name, &use.input}, ctx, cancel);
        if (!verdict) return verdict.error();
        if (*verdict) return error_result(use.id, std::move(**verdict));
        Result<std::vector<ContentBlock>> called = tool->call(use.input);
        // The failure is put into words for the model and the run goes on.
        if (!called) return error_result(use.id, "tool error: " + called.error().to_string());
        return result_of(use.id, std::move(*called));
    }

    // The tool results of one answer, in the order of its tool uses.
    Result<std::vector<ContentBlock>> tool_uses(const std::vector<ContentBlock>& content) {
        std::vector<ContentBlock> results;
        for (const ContentBlock& block : content) {
            const auto* use = block.get_if<ContentBlock::ToolUse>();
            if (!use) continue;
            // Checked before every tool use, so a stop during one keeps the next from starting.
            // The results gathered so far are dropped with the error.
            if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
            // A tool out of scope still gets a result under its id, so the message sent back
            // answers each tool use of the turn.
            if (!bounds.permits_tool(use->name)) {
                results.push_back(
                    error_result(use->id, "The tool '" + use->name + "' is not available for this task."));
                ctx.emit(EventKind::Action, "Refused — '" + use->name + "' is out of scope");
                continue;
            }
            Result<ContentBlock> result = use->name == "computer" ? computer(*use) : tool(*use);
            if (!result) return result.error();
            // Cut here, as the result enters the conversation: the whole text never sits in it.
            bound_tool_result(result->get_if<ContentBlock::ToolResult>()->content);
            results.push_back(std::move(*result));
        }
        return results;
    }
};

// Closes the record of a run that an exception ended: a last event and the status failed, each
// as far as it can be done. Called inside a catch block.
void close_as_failed(const Ctx& ctx, TaskStore& store) {
    std::string what = "no message";
    try {
        // Throws the exception being handled again, just to read its message. With no exception in
        // flight this would terminate the program, hence the need for a surrounding catch block.
        throw;
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    // Separate from the status change below, so that a failing emit does not leave the record
    // without its final status.
    try {
        ctx.emit(EventKind::Error, "The agent stopped on an internal error: " + what);
    } catch (...) {
    }
    try {
        (void)store.set_status(ctx.task_id, TaskStatus::Failed);
    } catch (...) {
    }
}

}  // namespace

void Ctx::emit(EventKind kind, std::string text) const {
    TaskEvent event{kind, std::move(text)};
    (void)store.append(task_id, event);  // the host still hears of it
    // The store gets the event first, because the move here gives its text away.
    emitter.emit(std::move(event));
}

Result<std::string> run_with(std::string_view prompt, const AgentConfig& config, const RunServices& services,
                             const CancelToken& cancel) {
    std::string id;
    if (config.task_id) {
        if (Result<void> created = services.store->create_with_id(*config.task_id, prompt, config.scope);
            !created) {
            // Goes straight to the emitter: there is no record yet to append the event to.
            services.emitter->emit(TaskEvent{EventKind::Error, created.error().plain_words()});
            return created.error();
        }
        id = *config.task_id;
    } else {
        Result<std::string> created = services.store->create(prompt, config.scope);
        if (!created) {
            services.emitter->emit(TaskEvent{EventKind::Error, created.error().plain_words()});
            return created.error();
        }
        id = std::move(*created);
    }

    // From here on the id lives in ctx.task_id, as id has been moved from.
    const Ctx ctx{std::move(id), *services.store, *services.emitter};
    bool closed = false;
    try {
        Result<std::string> answer = run_loop(prompt, config, services, ctx, cancel);
        if (!answer) {
            // Set before the closing calls, so an exception thrown by one of them does not make
            // the handler below close the record a second time.
            closed = true;
            const AgentError& error = answer.error();
            ctx.emit(EventKind::Error, error.plain_words());
            (void)services.store->set_status(ctx.task_id, error.kind() == AgentError::Cancelled
                                                              ? TaskStatus::Cancelled
                                                              : TaskStatus::Failed);
        }
        return answer;
    } catch (...) {
        // The record exists: it must not stay "running". The caller reports the failure itself.
        if (!closed) close_as_failed(ctx, *services.store);
        throw;
    }
}

Result<std::string> run_loop(std::string_view prompt, const AgentConfig& config, const RunServices& services,
                             const Ctx& ctx, const CancelToken& cancel) {
    // Errors returned from this function need no clean-up here: run_with emits the event and sets
    // the final status.
    if (Result<void> running = services.store->set_status(ctx.task_id, TaskStatus::Running); !running) {
        return running.error();
    }
    ctx.emit(EventKind::Started, std::string(prompt));

    Usage usage;
    // Checked before the screen is captured or memory is read, and again at every step with the
    // usage added up by then.
    if (Result<void> open = door(config, *services.policy, usage); !open) return open.error();

    const ModelSize size = services.backend->model_size();
    const Environment environment =
        config.environment ? *config.environment : Environment::detect(size.width, size.height);
    std::vector<MemoryEntry> recalled;
    if (services.memory) {
        // Asks for all entries because the limit applies after the choice by scope: capped here,
        // facts from other scopes could take up the 24 places.
        Result<std::vector<MemoryEntry>> entries =
            services.memory->recall(std::numeric_limits<std::size_t>::max());
        // A failed recall counts as an empty list, so the run goes on without remembered facts.
        recalled = memory::select_for_scope(entries ? *entries : std::vector<MemoryEntry>{}, config.scope,
                                            kRecallLimit);
    }
    const std::string system = system_prompt(config, size.width, size.height, environment.describe(),
                                             memory::describe_recall(recalled));

    Turns turns(config, services, ctx, cancel);
    if (services.memory) {
        // Has to come before the tool definitions are built, or the model would never be told of
        // this tool.
        turns.registry.add(
            std::make_shared<RememberTool>(services.memory, Provenance::task(ctx.task_id), config.scope));
    }
    const std::vector<nlohmann::json> tools =
        tool_definitions(turns.bounds, size.width, size.height, turns.registry.schemas());

    std::vector<Message> messages;
    {
        std::vector<ContentBlock> first;
        first.push_back(ContentBlock::text(std::string(prompt)));
        // A task without a screen starts from the prompt alone, with no capture made.
        if (!turns.bounds.no_screen) {
            Result<Screenshot> shot = services.backend->capture();
            if (!shot) return shot.error();
            first.push_back(ContentBlock::image(*shot));
        }
        messages.push_back(Message::user(std::move(first)));
    }

    for (std::size_t step = 0; step < config.max_steps; ++step) {
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        if (Result<void> open = door(config, *services.policy, usage); !open) return open.error();

        LlmRequest request;
        request.model = config.model;
        request.system = system;
        request.tools = tools;
        // The request gets a copy of the whole conversation, while messages itself keeps growing
        // from step to step.
        request.messages = messages;
        request.beta = config.beta;
        request.max_tokens = config.max_tokens;
        request.cache = true;
        Result<LlmResponse> answer = services.llm->complete(request, cancel);
        if (!answer) return answer.error();
        LlmResponse& response = *answer;

        usage = llm::saturating_add(usage, response.usage);
        // Stores the running total, not this step's share, and does so before any tool runs. If it
        // cannot be kept, the run ends.
        if (Result<void> kept = services.store->set_usage(ctx.task_id, usage, config.model); !kept) {
            return kept.error();
        }
        std::string text = joined_text(response.content);
        if (!text.empty()) ctx.emit(EventKind::Thinking, truncate(text, kThinkingChars));
        // The answer must join the conversation before its tool results, which refer to the ids in
        // it.
        messages.push_back(Message::assistant(response.content));

        // Only this stop reason continues the loop; with any other, the answer's text becomes the
        // final one.
        if (response.stop_reason == "tool_use") {
            Result<std::vector<ContentBlock>> results = turns.tool_uses(response.content);
            if (!results) return results.error();
            messages.push_back(Message::user(std::move(*results)));
            // Runs once the new results are in, so their images count towards keep_images as well.
            prune_images(messages, config.keep_images);
            continue;
        }

        std::string final_text = text.empty() ? std::string("Done.") : std::move(text);
        // Only the event is shortened; the caller gets the full text.
        ctx.emit(EventKind::Done, truncate(final_text, kDoneChars));
        if (Result<void> done = services.store->set_status(ctx.task_id, TaskStatus::Done); !done)
            return done.error();
        return final_text;
    }
    // Reached when the answer of the last allowed step still asked for tools, or at once if
    // max_steps is 0. run_with records it as failed.
    return AgentError(AgentError::StepLimitReached);
}

}  // namespace agent_core::agent
