#include "agent-ffi/src/run_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using agent_core::AgentError;
using agent_ffi::LegacyRun;
using agent_ffi::Origin;
using agent_ffi::OriginKind;
using agent_ffi::Outcome;
using agent_ffi::RunHandle;
using agent_ffi::RunRequest;
using agent_ffi::Status;

const std::string kFreshSummary =
    R"({"model":null,"origin":null,"rc":null,"status":"new","taskId":null,"text":"","usage":)"
    R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})";

TEST(RunHandleSummary, FreshRunningAndDone) {
    auto handle = RunHandle::create();
    EXPECT_EQ(handle->summary_json(), kFreshSummary);
    EXPECT_EQ(handle->error(), std::nullopt);

    // A request without a task id leaves "taskId" null; the origin shows from the request on.
    RunRequest request;
    request.prompt = "p";
    request.store_dir = "/s";
    request.origin = Origin{OriginKind::Schedule, "morning \"7\""};
    handle->note_request(request);
    handle->record_start("claude-x");
    handle->add_usage({10, 2, 3, 4});
    handle->add_usage({1, UINT64_MAX, 0, 0});
    EXPECT_EQ(handle->summary_json(),
              R"({"model":"claude-x","origin":{"id":"morning \"7\"","kind":"schedule"},"rc":null,)"
              R"("status":"running","taskId":null,"text":"","usage":{"cache_creation_input_tokens":4,)"
              R"("cache_read_input_tokens":3,"input_tokens":11,"output_tokens":18446744073709551615}})");

    request.task_id = "t-9";
    handle->note_request(request);
    EXPECT_EQ(handle->record_end(std::string("All set — ok")), 0);
    EXPECT_EQ(
        handle->summary_json(),
        R"({"model":"claude-x","origin":{"id":"morning \"7\"","kind":"schedule"},"rc":0,)"
        R"("status":"done","taskId":"t-9","text":"All set — ok","usage":{"cache_creation_input_tokens":4,)"
        R"("cache_read_input_tokens":3,"input_tokens":11,"output_tokens":18446744073709551615}})");
    EXPECT_EQ(handle->outcome()->status, Status::Done);
}

TEST(RunHandleSummary, ATextThatIsNotUtf8IsStillWritten) {
    auto handle = RunHandle::create();
    handle->finish_early(2, "bad \xff byte");
    EXPECT_EQ(
        handle->summary_json(),
        R"({"model":null,"origin":null,"rc":2,"status":"failed","taskId":null,"text":"bad )"
        "\xEF\xBF\xBD"
        R"( byte","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,)"
        R"("output_tokens":0}})");
}

TEST(RunHandleOutcome, EarlyFinishStatuses) {
    const std::vector<std::tuple<std::int32_t, Status, std::string>> cases = {
        {7, Status::Refused, "refused"}, {8, Status::Cancelled, "cancelled"}, {2, Status::Failed, "failed"},
        {3, Status::Failed, "failed"},   {4, Status::Failed, "failed"},       {5, Status::Failed, "failed"},
        {6, Status::Failed, "failed"},   {11, Status::Failed, "failed"},
    };
    for (const auto& [code, status, name] : cases) {
        auto handle = RunHandle::create();
        EXPECT_EQ(handle->finish_early(code, "cancelled before it started"), code);
        const Outcome outcome = *handle->outcome();
        EXPECT_EQ(outcome.status, status) << code;
        EXPECT_EQ(agent_ffi::status_name(outcome.status), name);
        EXPECT_EQ(outcome.rc, code);
        EXPECT_EQ(outcome.text, "cancelled before it started");
        EXPECT_EQ(handle->error(), "cancelled before it started");
    }
}

TEST(RunHandleOutcome, TheEndOfARunByItsError) {
    const std::vector<std::tuple<AgentError, std::int32_t, Status>> cases = {
        {AgentError(AgentError::Cancelled), 8, Status::Cancelled},
        {AgentError(AgentError::Halted, "Stopped: the limit."), 9, Status::Halted},
        {AgentError(AgentError::StepLimitReached), 1, Status::Failed},
        {AgentError(AgentError::StoreError, "disk full"), 1, Status::Failed},
    };
    for (const auto& [error, code, status] : cases) {
        auto handle = RunHandle::create();
        handle->record_start("m");
        EXPECT_EQ(handle->record_end(error), code);
        const Outcome outcome = *handle->outcome();
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.rc, code);
        EXPECT_EQ(outcome.text, error.plain_words());
        EXPECT_EQ(outcome.error, error.to_string());
    }
    auto cancelled = RunHandle::create();
    cancelled->record_end(AgentError(AgentError::Cancelled));
    EXPECT_EQ(cancelled->outcome()->text, "Stopped.");
    EXPECT_EQ(cancelled->error(), "cancelled");
}

TEST(RunHandleFlags, StartsOnceAndCancelsForGood) {
    auto handle = RunHandle::create();
    EXPECT_TRUE(handle->try_start());
    EXPECT_FALSE(handle->try_start());

    EXPECT_FALSE(handle->is_cancelled());
    handle->cancel();
    handle->cancel();
    EXPECT_TRUE(handle->is_cancelled());
    EXPECT_TRUE(handle->cancel_token().cancelled());
}

TEST(LegacyRuns, CancelReachesOnlyTheRunsListedNowByIdentity) {
    agent_ffi::cancel_legacy_runs();  // nothing listed: nothing happens

    auto ended = RunHandle::create();
    { LegacyRun gone = LegacyRun::add(ended); }

    // Two handles alike in every value: taking one off the list leaves the other on it.
    auto first = RunHandle::create();
    auto twin = RunHandle::create();
    auto third = RunHandle::create();
    std::optional<LegacyRun> first_run = LegacyRun::add(first);
    LegacyRun twin_run = LegacyRun::add(twin);
    LegacyRun third_run = LegacyRun::add(third);
    first_run.reset();
    EXPECT_EQ(first.use_count(), 1);  // the list let go of its reference

    agent_ffi::cancel_legacy_runs();
    EXPECT_FALSE(first->is_cancelled());
    EXPECT_FALSE(ended->is_cancelled());
    EXPECT_TRUE(twin->is_cancelled());
    EXPECT_TRUE(third->is_cancelled());

    // A run added later is not touched by an earlier call.
    auto later = RunHandle::create();
    LegacyRun later_run = LegacyRun::add(later);
    EXPECT_FALSE(later->is_cancelled());
}

}  // namespace
