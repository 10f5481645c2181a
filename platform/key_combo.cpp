#include "platform/key_combo.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/unicode.h"

namespace platform {

namespace {

struct ModifierName {
    std::string_view name;
    ComboModifier modifier;
};
constexpr ModifierName kModifierNames[] = {
    {"cmd", ComboModifier::Command},     {"command", ComboModifier::Command}, {"meta", ComboModifier::Command},
    {"super", ComboModifier::Command},   {"win", ComboModifier::Command},     {"ctrl", ComboModifier::Control},
    {"control", ComboModifier::Control}, {"alt", ComboModifier::Option},      {"opt", ComboModifier::Option},
    {"option", ComboModifier::Option},   {"shift", ComboModifier::Shift},
};

struct KeyName {
    std::string_view name;
    ComboKey key;
};
constexpr KeyName kKeyNames[] = {
    {"enter", ComboKey::Return},        {"return", ComboKey::Return},       {"tab", ComboKey::Tab},
    {"space", ComboKey::Space},         {"backspace", ComboKey::Backspace}, {"delete", ComboKey::Delete},
    {"esc", ComboKey::Escape},          {"escape", ComboKey::Escape},       {"up", ComboKey::Up},
    {"down", ComboKey::Down},           {"left", ComboKey::Left},           {"right", ComboKey::Right},
    {"home", ComboKey::Home},           {"end", ComboKey::End},             {"pageup", ComboKey::PageUp},
    {"page_up", ComboKey::PageUp},      {"pagedown", ComboKey::PageDown},   {"page_down", ComboKey::PageDown},
};

// The one code point of a one-character text.
std::optional<char32_t> singleCharacter(std::string_view piece) {
    if (codePointCount(piece) != 1) return std::nullopt;
    std::size_t offset = 0;
    return nextCodePointAt(piece, offset);
}

}  // namespace

bool KeyCombo::has(ComboModifier modifier) const {
    return std::find(modifiers.begin(), modifiers.end(), modifier) != modifiers.end();
}

KeyCombo parseKeyCombo(std::string_view text) {
    KeyCombo combo;
    const std::string lower = toLowerCase(text);
    std::string_view rest = lower;
    for (;;) {
        const size_t plus = rest.find('+');
        const std::string_view piece = trimWhiteSpace(rest.substr(0, plus));
        if (!piece.empty()) {
            auto modifier = std::find_if(std::begin(kModifierNames), std::end(kModifierNames),
                                         [&](const ModifierName& m) { return m.name == piece; });
            auto key = std::find_if(std::begin(kKeyNames), std::end(kKeyNames),
                                    [&](const KeyName& k) { return k.name == piece; });
            if (modifier != std::end(kModifierNames))
                combo.modifiers.push_back(modifier->modifier);
            else if (key != std::end(kKeyNames))
                combo.key = key->key;
            else if (auto character = singleCharacter(piece))
                combo.key = *character;
            else
                combo.key = std::monostate{};
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    return combo;
}

}  // namespace platform
