#pragma once
// The three read-only notes tools the model calls during a run: "vault__list", "vault__read"
// and "vault__search". Each takes its fields from the input the model wrote and runs one
// operation of the shared vault, whose answer or refusal it passes on. Immutable and shared;
// calls may run at once on any threads.

#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/tool.h"
#include "agent-core/src/vault.h"

namespace agent_core::vault {

class VaultList : public Tool {
public:
    explicit VaultList(std::shared_ptr<const Vault> vault) : vault_(std::move(vault)) {}
    std::string_view name() const override { return "vault__list"; }
    nlohmann::json schema() const override;
    // "path" when it is a JSON string, else the top level.
    Result<std::vector<ContentBlock>> call(const nlohmann::json& input) override;

private:
    std::shared_ptr<const Vault> vault_;
};

class VaultRead : public Tool {
public:
    explicit VaultRead(std::shared_ptr<const Vault> vault) : vault_(std::move(vault)) {}
    std::string_view name() const override { return "vault__read"; }
    nlohmann::json schema() const override;
    // "path" must be a non-empty JSON string; the vault is not asked otherwise.
    Result<std::vector<ContentBlock>> call(const nlohmann::json& input) override;

private:
    std::shared_ptr<const Vault> vault_;
};

class VaultSearch : public Tool {
public:
    explicit VaultSearch(std::shared_ptr<const Vault> vault) : vault_(std::move(vault)) {}
    std::string_view name() const override { return "vault__search"; }
    nlohmann::json schema() const override;
    // "query" and "path" when they are JSON strings, else empty texts.
    Result<std::vector<ContentBlock>> call(const nlohmann::json& input) override;

private:
    std::shared_ptr<const Vault> vault_;
};

}  // namespace agent_core::vault
