#pragma once
// What typing a text produces. Synthetic typing follows this and the agent's policy judges
// this, so the two never read one text differently: a character that types nothing is not
// read as a letter, and a carriage return, which types Return, is read as a line break.

#include <string>
#include <string_view>

namespace platform {

// The characters that typing `text` (any bytes) produces, as UTF-8: a line break becomes "\n",
// one Return: "\r\n" (a Windows line end) is one, and so is a lone "\r" or "\n" ("\n\r" is
// two). Tabs stay; other C0 controls, DEL and C1 controls are dropped, and so are ill-formed
// UTF-8 sequences. Typing the result again gives the same characters.
std::string typedText(std::string_view text);

}  // namespace platform
