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

struct NamedKey {
    std::string_view name;
    ComboKey key;
};
constexpr NamedKey kKeyNames[] = {
    {"enter", ComboKey::Return},        {"return", ComboKey::Return},       {"tab", ComboKey::Tab},
    {"space", ComboKey::Space},         {"backspace", ComboKey::Backspace}, {"delete", ComboKey::Delete},
    {"esc", ComboKey::Escape},          {"escape", ComboKey::Escape},       {"up", ComboKey::Up},
    {"down", ComboKey::Down},           {"left", ComboKey::Left},           {"right", ComboKey::Right},
    {"home", ComboKey::Home},           {"end", ComboKey::End},             {"pageup", ComboKey::PageUp},
    {"page_up", ComboKey::PageUp},      {"pagedown", ComboKey::PageDown},   {"page_down", ComboKey::PageDown},
};

// The X names of the printable ASCII characters that are not letters or digits, which a
// keyboard's keys are also known by.
struct CharacterName {
    std::string_view name;
    char32_t character;
};
constexpr CharacterName kCharacterNames[] = {
    {"exclam", U'!'},       {"quotedbl", U'"'},     {"numbersign", U'#'},   {"dollar", U'$'},
    {"percent", U'%'},      {"ampersand", U'&'},    {"apostrophe", U'\''}, {"quoteright", U'\''},
    {"parenleft", U'('},    {"parenright", U')'},   {"asterisk", U'*'},     {"plus", U'+'},
    {"comma", U','},        {"minus", U'-'},        {"period", U'.'},       {"slash", U'/'},
    {"colon", U':'},        {"semicolon", U';'},    {"less", U'<'},         {"equal", U'='},
    {"greater", U'>'},      {"question", U'?'},     {"at", U'@'},           {"bracketleft", U'['},
    {"backslash", U'\\'},  {"bracketright", U']'}, {"asciicircum", U'^'},  {"underscore", U'_'},
    {"grave", U'`'},        {"quoteleft", U'`'},    {"braceleft", U'{'},    {"bar", U'|'},
    {"braceright", U'}'},   {"asciitilde", U'~'},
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
    std::string_view rest = text;
    for (;;) {
        const size_t plus = rest.find('+');
        const std::string_view written = trimWhiteSpace(rest.substr(0, plus));
        if (!written.empty()) {
            const std::string piece = toLowerCase(written);
            auto modifier = std::find_if(std::begin(kModifierNames), std::end(kModifierNames),
                                         [&](const ModifierName& m) { return m.name == piece; });
            auto key = std::find_if(std::begin(kKeyNames), std::end(kKeyNames),
                                    [&](const NamedKey& k) { return k.name == piece; });
            auto named = std::find_if(std::begin(kCharacterNames), std::end(kCharacterNames),
                                      [&](const CharacterName& c) { return c.name == piece; });
            if (modifier != std::end(kModifierNames))
                combo.modifiers.push_back(modifier->modifier);
            else if (key != std::end(kKeyNames))
                combo.key = key->key;
            else if (auto character = singleCharacter(piece))
                combo.key = *character;
            else if (named != std::end(kCharacterNames))
                combo.key = named->character;
            else
                combo.key = OtherKey{std::string(written)};
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // "+" alone, or last after another "+" ("ctrl++"), is the plus key.
    const std::string_view whole = trimWhiteSpace(text);
    if (whole == "+" || whole.ends_with("++")) combo.key = U'+';
    return combo;
}

}  // namespace platform
