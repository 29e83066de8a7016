// The body of a multipart/byteranges answer, planned before it is sent: its exact length is
// known in advance and its part heads are formed one at a time while it goes out, so however
// many ranges are asked for, at most one part head is held. Pure text work; calls nothing.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace http {

// count bytes of a file from start.
struct FileRange {
  off_t start = 0;
  uint64_t count = 0; // at least 1
};

struct MultipartPlan {
  std::string boundary; // the boundary text, without the leading "--"
  std::string partType; // each part's "Content-Type"
  uint64_t fileSize = 0;
  std::vector<FileRange> ranges; // in the order asked, overlaps and all
};

// The text in front of part index: "--BOUNDARY" (after a CR LF for every part but the first),
// CR LF, "Content-Range: bytes FIRST-LAST/SIZE", CR LF, "Content-Type: TYPE", CR LF, CR LF.
std::string multipartPartHead(const MultipartPlan& plan, size_t index);

// The text after the last part: CR LF, "--BOUNDARY--", CR LF.
std::string multipartEnd(const MultipartPlan& plan);

// The length of the whole body: every part head, every range and the end.
uint64_t multipartLength(const MultipartPlan& plan);

} // namespace http
