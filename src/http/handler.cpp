// The request-handler vocabulary: header lists, the multipart default and the plain error
// answer. Nothing here touches a socket.
#include "http/handler.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "base/ascii.h"

namespace http {

uint64_t Headers::bitOf(std::string_view name) {
  unsigned first = name.empty() ? 0 : static_cast<unsigned char>(base::lowerAscii(name[0]));
  return uint64_t{1} << ((first + name.size() * 7) & 63);
}

Headers::Headers(const Headers& other) {
  *this = other;
}

Headers& Headers::operator=(const Headers& other) {
  if (this == &other)
    return *this;
  Headers copy;
  for (const HeaderField& f : other.fields_)
    copy.add(f.name, f.value);
  *this = std::move(copy);
  return *this;
}

std::string_view Headers::keep(std::string_view text) {
  if (text.empty())
    return std::string_view(""); // never a null pointer, which memcpy must not be given
  if (blockSize_ - blockUsed_ < text.size()) {
    // An answer's few fields fit in the first block; a text longer than a block gets one of
    // its own size.
    constexpr size_t kBlock = 512;
    if (block_)
      full_.push_back(std::move(block_));
    blockSize_ = std::max(kBlock, text.size());
    block_ = std::make_unique_for_overwrite<char[]>(blockSize_);
    blockUsed_ = 0;
  }
  char* at = block_.get() + blockUsed_;
  std::memcpy(at, text.data(), text.size());
  blockUsed_ += text.size();
  return std::string_view(at, text.size());
}

void Headers::append(std::string_view name, std::string_view value) {
  // Requests and answers carry a handful of fields: room for them at once spares the
  // reallocations of growing one field at a time.
  if (fields_.capacity() == 0)
    fields_.reserve(8);
  present_ |= bitOf(name);
  fields_.push_back(HeaderField{name, value});
}

void Headers::add(std::string_view name, std::string_view value) {
  append(keep(name), keep(value));
}

void Headers::addView(std::string_view name, std::string_view value) {
  append(name, value);
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first occurrence keeps its place, so a field replaced by a handler does not move in
  // the answer relative to the fields around it.
  if (!mayHave(name))
    return add(name, value);
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) {
    return base::equalFoldAscii(f.name, name);
  });
  if (first == fields_.end())
    return add(name, value);
  first->name = keep(name);
  first->value = keep(value);
  std::string_view kept = first->name;
  size_t keptIndex = static_cast<size_t>(first - fields_.begin());
  size_t out = keptIndex + 1;
  for (size_t i = keptIndex + 1; i < fields_.size(); ++i) {
    if (base::equalFoldAscii(fields_[i].name, kept))
      continue;
    if (out != i)
      fields_[out] = fields_[i];
    ++out;
  }
  fields_.resize(out);
}

void Headers::remove(std::string_view name) {
  if (!mayHave(name))
    return;
  std::erase_if(fields_, [&](const HeaderField& f) { return base::equalFoldAscii(f.name, name); });
}

const std::string_view* Headers::get(std::string_view name) const {
  if (!mayHave(name))
    return nullptr;
  for (const HeaderField& f : fields_)
    if (base::equalFoldAscii(f.name, name))
      return &f.value;
  return nullptr;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!mayHave(name))
    return out;
  for (const HeaderField& f : fields_)
    if (base::equalFoldAscii(f.name, name))
      out.push_back(f.value);
  return out;
}

ResponseWriter::~ResponseWriter() {
  for (int fd : inPlace_)
    if (fd >= 0)
      ::close(fd);
  for (int fd : more_)
    ::close(fd);
}

int ResponseWriter::openFile(const std::string& path, int flags) {
  int fd = openDescriptor(path.c_str(), flags);
  if (fd < 0)
    return fd;
  int* place = std::find(std::begin(inPlace_), std::end(inPlace_), -1);
  if (place != std::end(inPlace_))
    *place = fd;
  else
    more_.push_back(fd);
  return fd;
}

int ResponseWriter::openDescriptor(const char* path, int flags) {
  return ::open(path, flags);
}

bool ResponseWriter::ownsFile(int fd) const {
  if (fd < 0)
    return false;
  return std::find(std::begin(inPlace_), std::end(inPlace_), fd) != std::end(inPlace_) ||
         std::find(more_.begin(), more_.end(), fd) != more_.end();
}

void ResponseWriter::disownFile(int fd) {
  if (fd < 0)
    return;
  std::replace(std::begin(inPlace_), std::end(inPlace_), fd, -1);
  std::erase(more_, fd);
}

bool ResponseWriter::releaseFile(int fd) {
  if (!ownsFile(fd))
    return false;
  disownFile(fd);
  return true;
}

bool ResponseWriter::sendMultipart(int fd, const MultipartPlan& plan) {
  for (size_t i = 0; i < plan.ranges.size(); ++i)
    if (!write(multipartPartHead(plan, i)) ||
        !sendFile(fd, plan.ranges[i].start, static_cast<size_t>(plan.ranges[i].count)))
      return false;
  return write(multipartEnd(plan));
}

void plainError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.write(body);
}

} // namespace http
