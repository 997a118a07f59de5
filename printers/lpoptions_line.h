// The attribute line of "lpoptions -p QUEUE": the queue's attributes sorted
// by name (as CUPS keeps a destination's options, names compared without
// regard to case) and separated by single blanks, each printed as `name`
// (empty value), `name=value`, or `name='value'` when the value holds a
// blank or a tab. Nothing inside the quotes is escaped, so a description or
// location may itself hold "' " and text that looks like more attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorp {

// The attributes of the line as "name=value" texts (quotes dropped), in line
// order. The line is read from its end, where nothing free-form stands: each
// quoted value takes the nearest opening quote that leaves the names in
// ascending order. Text inside a value can then pose only as attributes
// whose names sort between the value's neighbours, never as "device-uri",
// "printer-is-shared" or "printer-state" of a queue. A line that does not
// read that way (or is longer than the tool ever prints) is split from the
// start: a quoted value ends at the first "'" that a blank or the end follows.
// Never raises.
std::vector<std::string> SplitLpoptionsAttributes(std::string_view line);

}  // namespace zorp
