#pragma once
// The five steps of onboarding, in the order the owner meets them. Moving forward or back always
// goes one step at a time, whatever the permissions are.

#include <array>
#include <optional>

namespace shell {

enum class OnboardingStep { welcome = 0, accessibility = 1, screenRecording = 2, launchAtLogin = 3, pair = 4 };

inline constexpr std::array<OnboardingStep, 5> allOnboardingSteps{
    OnboardingStep::welcome, OnboardingStep::accessibility, OnboardingStep::screenRecording,
    OnboardingStep::launchAtLogin, OnboardingStep::pair};

inline constexpr int onboardingStepCount = static_cast<int>(allOnboardingSteps.size());

// The step with this raw value; none outside 0 to 4.
inline constexpr std::optional<OnboardingStep> onboardingStep(int rawValue) {
    if (rawValue < 0 || rawValue >= onboardingStepCount) return std::nullopt;
    return static_cast<OnboardingStep>(rawValue);
}

inline constexpr int rawValue(OnboardingStep step) { return static_cast<int>(step); }

// The step after this one; none after `pair`.
inline constexpr std::optional<OnboardingStep> next(OnboardingStep step) {
    return onboardingStep(rawValue(step) + 1);
}

// The step before this one; none before `welcome`.
inline constexpr std::optional<OnboardingStep> previous(OnboardingStep step) {
    return onboardingStep(rawValue(step) - 1);
}

}  // namespace shell
