// An entry's HTML reduced to the text it shows, for screen readers: apart
// from any toolkit so that both timelines share it and it can be tested.
#pragma once

#include <string>
#include <string_view>

namespace timeline {

// The text of `html` as one line: tags dropped (those that start a new
// block or box end a word, inline ones such as <a>, <b> and <code> do
// not), the content of <head>, <style>, <script> and <title> skipped,
// character references decoded (numeric ones and the few named ones
// entries use), blanks collapsed to single spaces.
std::string visible_text(std::string_view html);

}  // namespace timeline
