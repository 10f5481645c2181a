#include "agent-ffi/src/run_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using agent_core::AgentError;
using agent_core::CancelToken;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Result;
using agent_ffi::CancellableLlm;
using agent_ffi::RunHandle;

// A model that answers from a list and notes the cancel signal of each call.
class ListedModel : public agent_core::LlmClient {
public:
    std::vector<Result<LlmResponse>> answers;
    std::vector<CancelToken> tokens;

    Result<LlmResponse> complete(const LlmRequest&, const CancelToken& cancel) override {
        tokens.push_back(cancel);
        Result<LlmResponse> next = answers.front();
        answers.erase(answers.begin());
        return next;
    }
};

LlmResponse answer(std::uint64_t input, std::uint64_t output) {
    LlmResponse response;
    response.usage.input_tokens = input;
    response.usage.output_tokens = output;
    response.usage.cache_read_input_tokens = 1;
    return response;
}

TEST(CancellableLlm, AddsEachAnswersTokensAndPassesErrorsThrough) {
    auto model = std::make_shared<ListedModel>();
    model->answers = {answer(10, 5), AgentError(AgentError::LlmError, "overloaded"), answer(7, 1)};
    auto handle = RunHandle::create();
    CancellableLlm llm(model, handle);
    EXPECT_TRUE(llm.complete(LlmRequest{}));
    EXPECT_EQ(AgentError(AgentError::LlmError, "overloaded"), llm.complete(LlmRequest{}).error());
    EXPECT_TRUE(llm.complete(LlmRequest{}));
    const agent_core::Usage usage = handle->outcome()->usage;
    EXPECT_EQ(17u, usage.input_tokens);
    EXPECT_EQ(6u, usage.output_tokens);
    EXPECT_EQ(2u, usage.cache_read_input_tokens);
}

TEST(CancellableLlm, HandsTheRunsCancelToTheModelAndCallsNothingOnceCancelled) {
    auto model = std::make_shared<ListedModel>();
    model->answers = {answer(1, 1)};
    auto handle = RunHandle::create();
    CancellableLlm llm(model, handle);
    EXPECT_TRUE(llm.complete(LlmRequest{}, CancelToken::never()));
    ASSERT_EQ(1u, model->tokens.size());
    EXPECT_FALSE(model->tokens[0].cancelled());
    handle->cancel();
    EXPECT_TRUE(model->tokens[0].cancelled());  // the call got the run's own signal

    EXPECT_EQ(AgentError(AgentError::Cancelled), llm.complete(LlmRequest{}).error());
    EXPECT_EQ(1u, model->tokens.size());
}

}  // namespace
