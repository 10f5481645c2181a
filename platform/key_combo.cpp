/*
 * Reads a written key combination in two stages. parseKeyCombo splits the text and matches the
 * pieces against fixed tables, without ever refusing anything. readKeyPress then turns the main
 * key into an X key symbol and decides on refusals. The check for X server chords works on the
 * finished symbol, so different spellings of one key are judged alike.
 */
#include "platform/key_combo.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/unicode.h"
#include "platform/x11_key_names.h"

namespace platform {

namespace {

struct ModifierName {
    std::string_view name;
    ComboModifier modifier;
};
// Names here and in the two tables below must be lower case, because they are compared with a
// lower-cased piece; an entry with a capital would never match.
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
// "delete" is the forward Delete key (0xffff), distinct from "backspace" (0xff08).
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
    // Empty text and longer words both give none, so the caller can go on to the next table.
    if (codePointCount(piece) != 1) return std::nullopt;
    std::size_t offset = 0;
    return nextCodePointAt(piece, offset);
}

// A key's text as a refusal names it: quoted, at most 40 characters of it, as UTF-8.
std::string quotedKey(std::string_view text) {
    return "\"" + fromUtf8Lossy(codePointPrefix(text, 40)) + "\"";
}

constexpr KeySymbol kBackSpace = 0xff08;
// The symbols from F1 to F12 are consecutive, 0xffbe to 0xffc9, which lets serverActionChord test
// them as one range.
constexpr KeySymbol kF1 = 0xffbe, kF12 = 0xffc9;
constexpr KeySymbol kKeypadServerKeys[] = {0xffaf /* KP_Divide */, 0xffaa /* KP_Multiply */,
                                           0xffad /* KP_Subtract */, 0xffab /* KP_Add */};

}  // namespace

bool KeyCombo::has(ComboModifier modifier) const {
    return std::find(modifiers.begin(), modifiers.end(), modifier) != modifiers.end();
}

// Later main keys replace earlier ones, while modifiers add up: "ctrl+a+b" gives Control with b.
// Empty pieces are skipped, so "ctrl+" ends with a modifier and no main key.
KeyCombo parseKeyCombo(std::string_view text) {
    KeyCombo combo;
    std::string_view rest = text;
    for (;;) {
        // Without another "+" this is npos, and substr then takes all that is left as the last
        // piece; the loop ends only after that piece has been read.
        const size_t plus = rest.find('+');
        const std::string_view written = trimWhiteSpace(rest.substr(0, plus));
        if (!written.empty()) {
            // The lower-cased copy serves for matching, while `written` keeps its case for
            // OtherKey.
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
    // Splitting "ctrl++" yields "ctrl" and two empty pieces, so the loop alone would find no main
    // key. This runs after the loop and overrides what it found: "a++" is the plus key, not a.
    if (whole == "+" || whole.ends_with("++")) combo.key = U'+';
    return combo;
}

bool KeyPress::has(ComboModifier modifier) const {
    return std::find(modifiers.begin(), modifiers.end(), modifier) != modifiers.end();
}

KeySymbol keySymbol(ComboModifier modifier) {
    switch (modifier) {
        case ComboModifier::Command:
            return 0xffeb;  // Super_L
        case ComboModifier::Control:
            return 0xffe3;  // Control_L
        case ComboModifier::Option:
            return 0xffe9;  // Alt_L
        case ComboModifier::Shift:
            return 0xffe1;  // Shift_L
    }
    // Reached only by a value outside the enumeration; 0 is X's NoSymbol.
    return 0;
}

KeySymbol keySymbol(ComboKey key) {
    switch (key) {
        case ComboKey::Return:
            return 0xff0d;
        case ComboKey::Tab:
            return 0xff09;
        case ComboKey::Space:
            return 0x0020;
        case ComboKey::Backspace:
            return kBackSpace;
        case ComboKey::Delete:
            return 0xffff;
        case ComboKey::Escape:
            return 0xff1b;
        case ComboKey::Up:
            return 0xff52;
        case ComboKey::Down:
            return 0xff54;
        case ComboKey::Left:
            return 0xff51;
        case ComboKey::Right:
            return 0xff53;
        case ComboKey::Home:
            return 0xff50;
        case ComboKey::End:
            return 0xff57;
        case ComboKey::PageUp:
            return 0xff55;  // Prior
        case ComboKey::PageDown:
            return 0xff56;  // Next
    }
    return 0;
}

// X gives printable ASCII and Latin-1 their own code as symbol and puts other characters at
// 0x01000000 plus the code point: é (U+00E9) is 0xe9, € (U+20AC) is 0x010020ac. The control ranges
// below 0x20 and from 0x7f to 0x9f also end up in the last form.
KeySymbol keySymbol(char32_t character) {
    if (character >= 0x20 && character < 0x7f) return character;
    if (character >= 0xa0 && character <= 0xff) return character;
    return 0x01000000 | character;
}

bool serverActionChord(const KeyPress& press) {
    // The test for a missing key comes first because the key is dereferenced below; modifiers
    // alone are never a chord. Ctrl+alt+F3 gives 0xffc0, which lies within the function key range.
    if (!press.key || !press.has(ComboModifier::Control) || !press.has(ComboModifier::Option)) return false;
    const KeySymbol key = *press.key;
    return (key >= kF1 && key <= kF12) || key == kBackSpace ||
           std::find(std::begin(kKeypadServerKeys), std::end(kKeypadServerKeys), key) != std::end(kKeypadServerKeys);
}

// Refusals come in a fixed order: unknown name, key not pressed, no key at all, server chord. The
// caller gets the first that applies, with the text quoted in it.
std::variant<KeyPress, KeyRefused> readKeyPress(std::string_view text) {
    KeyCombo combo = parseKeyCombo(text);
    // Only the modifiers are moved out here; combo.key stays intact for the lookups below.
    KeyPress press{std::move(combo.modifiers), std::nullopt};
    if (const auto* named = std::get_if<ComboKey>(&combo.key)) {
        press.key = keySymbol(*named);
    } else if (const auto* character = std::get_if<char32_t>(&combo.key)) {
        press.key = keySymbol(*character);
    } else if (const auto* other = std::get_if<OtherKey>(&combo.key)) {
        press.key = x11KeySymbolNamed(other->name);
        // The lookup must have succeeded before x11Pressable may dereference the symbol.
        if (!press.key) return KeyRefused{"there is no key named " + quotedKey(other->name)};
        if (!x11Pressable(*press.key)) return KeyRefused{"the agent does not press the key " + quotedKey(other->name)};
    }
    // Modifiers without a main key are a valid press ("shift"); only a text that yields neither,
    // such as an empty one, is refused.
    if (!press.key && press.modifiers.empty()) return KeyRefused{quotedKey(text) + " names no key"};
    // Has to wait until the key is a symbol, so that a chord written with another name for the
    // same key is caught too.
    if (serverActionChord(press))
        return KeyRefused{"the agent does not press " + quotedKey(text) + ", which the X server takes as a command"};
    return press;
}

}  // namespace platform
