// Names the program shows and sends.
#pragma once

namespace zorp {

inline constexpr char ProgramVersion[] = "6.0";
// The application title; it also names the per-user settings folder.
inline constexpr char ApplicationTitle[] = "Trellumo for Linux";
inline constexpr char ErrorCaption[] = "Trellumo Error";

}  // namespace zorp
