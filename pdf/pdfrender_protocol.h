// What the program and its PDF render process say to each other over their
// stream socket. Each message is one of the records below, written whole,
// some followed by bytes whose count the record gives. Both ends are built
// from the same sources; the Hello record's version catches a mismatch.
//
//   child  -> parent  THello once at start
//   parent -> child   TRequest (+ password bytes for Open; the page bitmap's
//                     memory as an SCM_RIGHTS descriptor with Render)
//   child  -> parent  while the request runs: any number of TChildMessage
//                     ReadBlock, each answered by pieces: TBlockAnswer +
//                     its Size bytes, up to one with Size 0, or one not Ok
//                     for a block the program could not read;
//                     then one TChildMessage Reply (+ text on failure)
#pragma once

#include <cstdint>

namespace zorp::pdfrender {

constexpr uint32_t ProtocolVersion = 1;

enum class Kind : uint32_t {
  Open = 1,  // closes any open document, opens the parent's stream with the password
  PageSize,  // loads Page (releasing the page loaded before), replies its width and height in points
  Render,    // renders Page (loaded as for PageSize) into the shared bitmap
  ReadBlock,
  Reply,
};

enum class Status : uint32_t {
  Ok = 0,
  PdfError,     // text: the engine's error text
  ReadFailure,  // a block the parent could not read; the parent holds the error
  Failed,       // text: class name, "\n", message
};

struct THello {
  uint32_t Version = ProtocolVersion;
  uint32_t MemoryLimited = 0;  // 1 when the engine runs under the memory limit
};

struct TRequest {
  Kind What = Kind::Open;
  int32_t Page = 0;       // 0-based
  uint64_t FileSize = 0;  // Open
  uint32_t PasswordLength = 0;
  // Render: the target's pixel size, the page's rectangle in its pixels, the
  // quarter turns and the render options (PdfRenderOptions::Bits).
  int32_t Width = 0, Height = 0;
  int32_t Left = 0, Top = 0, PageWidth = 0, PageHeight = 0;
  uint32_t Rotate = 0;
  uint32_t Options = 0;
};

struct TChildMessage {
  Kind What = Kind::Reply;
  Status Result = Status::Ok;
  uint64_t Position = 0, Size = 0;  // ReadBlock
  int32_t PageCount = 0;            // Open
  double Width = 0, Height = 0;     // PageSize; Render: the width rendered, 0 for none
  uint64_t BytesRead = 0;           // read by the engine since the open, not counting the open
  uint32_t TextLength = 0;
};

struct TBlockAnswer {
  uint32_t Ok = 0;  // 0: no bytes follow
  uint64_t Size = 0;
};

}  // namespace zorp::pdfrender
