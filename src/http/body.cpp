#include "http/body.h"

#include <charconv>

namespace http {

namespace {

void appendDecimal(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

} // namespace

std::string multipartPartHead(const MultipartPlan& plan, size_t index) {
  const FileRange& r = plan.ranges[index];
  std::string h = index == 0 ? "--" : "\r\n--";
  h += plan.boundary;
  h += "\r\nContent-Range: bytes ";
  appendDecimal(h, static_cast<uint64_t>(r.start));
  h += '-';
  appendDecimal(h, static_cast<uint64_t>(r.start) + r.count - 1);
  h += '/';
  appendDecimal(h, plan.fileSize);
  h += "\r\nContent-Type: ";
  h += plan.partType;
  h += "\r\n\r\n";
  return h;
}

std::string multipartEnd(const MultipartPlan& plan) {
  return "\r\n--" + plan.boundary + "--\r\n";
}

uint64_t multipartLength(const MultipartPlan& plan) {
  // The heads are formed to be counted, one at a time, so nothing is held for the whole list.
  uint64_t total = 0;
  for (size_t i = 0; i < plan.ranges.size(); ++i)
    total += multipartPartHead(plan, i).size() + plan.ranges[i].count;
  return total + plan.boundary.size() + 8; // CR LF "--" boundary "--" CR LF
}

} // namespace http
