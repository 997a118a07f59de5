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
// order. The line is read from its end, where nothing free-form stands,
// keeping the names in ascending order: each entry is a quoted value with
// its nearest opening quote, else the last word. A description can then
// pose only as attributes whose names sort between its neighbours, never as
// the queue's "device-uri", "printer-is-shared" or "printer-state"; a
// location that holds a quote can (the line is ambiguous there), but only
// as "printer-is-shared", since only "printer-info" stands before it among
// the values that the tool quotes. A line that does not
// read that way (or is longer than the tool ever prints) is split from the
// start: a quoted value ends at the first "'" that a blank or the end follows.
// Never raises.
std::vector<std::string> SplitLpoptionsAttributes(std::string_view line);

}  // namespace zorp
