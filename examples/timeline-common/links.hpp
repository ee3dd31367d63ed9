// An entry's links as a timeline row meets them: under the pointer, and one
// after the other from the keyboard. Apart from any toolkit so that it can
// be tested.
#pragma once

#include <span>

#include "qor_webview/client.hpp"

namespace timeline {

// The link under (x, y), in CSS pixels from the entry's top left: the index
// of its first rectangle, or -1 (a link that wraps has one rectangle per
// line, one after the other).
int link_at(std::span<const qor_webview::LinkArea> links, double x, double y);

// The link focus after Tab (`forward`) or Shift+Tab from `focused` (a first
// rectangle, or -1 when no link of the row has the focus): the next link in
// that direction, entering at the first (or last) one; -1 once past the
// last (or first), when the focus leaves the row.
int next_link(std::span<const qor_webview::LinkArea> links, int focused, bool forward);

}  // namespace timeline
