// The request-handler vocabulary: header lists, the multipart default and the plain error
// answer. Nothing here touches a socket.
#include "http/handler.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "base/ascii.h"

namespace http {

uint64_t Headers::bitOf(std::string_view name) {
  unsigned first = name.empty() ? 0 : static_cast<unsigned char>(base::lowerAscii(name[0]));
  return uint64_t{1} << ((first + name.size() * 7) & 63);
}

HeaderField& Headers::newField() {
  // Requests and answers carry a handful of fields: room for them at once spares the
  // reallocations of growing one field at a time.
  if (fields_.capacity() == 0)
    fields_.reserve(8);
  // The texts go straight into the new element: a temporary field would move each twice.
  return fields_.emplace_back();
}

void Headers::add(std::string name, std::string value) {
  present_ |= bitOf(name);
  HeaderField& f = newField();
  f.name = std::move(name);
  f.value = std::move(value);
}

void Headers::addCopy(std::string_view name, std::string_view value) {
  present_ |= bitOf(name);
  HeaderField& f = newField();
  f.name.assign(name);
  f.value.assign(value);
}

void Headers::set(std::string name, std::string value) {
  // The first occurrence keeps its place, so a field replaced by a handler does not move in
  // the answer relative to the fields around it.
  if (!mayHave(name)) {
    add(std::move(name), std::move(value));
    return;
  }
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) {
    return base::equalFoldAscii(f.name, name);
  });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  std::string_view kept = first->name;
  size_t keptIndex = static_cast<size_t>(first - fields_.begin());
  size_t out = keptIndex + 1;
  for (size_t i = keptIndex + 1; i < fields_.size(); ++i) {
    if (base::equalFoldAscii(fields_[i].name, kept))
      continue;
    if (out != i)
      fields_[out] = std::move(fields_[i]);
    ++out;
  }
  fields_.resize(out);
}

void Headers::remove(std::string_view name) {
  if (!mayHave(name))
    return;
  std::erase_if(fields_, [&](const HeaderField& f) { return base::equalFoldAscii(f.name, name); });
}

const std::string* Headers::get(std::string_view name) const {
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
  for (int fd : opened_)
    ::close(fd);
}

int ResponseWriter::openFile(const std::string& path, int flags) {
  int fd = openDescriptor(path.c_str(), flags);
  if (fd >= 0)
    opened_.push_back(fd);
  return fd;
}

int ResponseWriter::openDescriptor(const char* path, int flags) {
  return ::open(path, flags);
}

bool ResponseWriter::ownsFile(int fd) const {
  return std::find(opened_.begin(), opened_.end(), fd) != opened_.end();
}

void ResponseWriter::disownFile(int fd) {
  std::erase(opened_, fd);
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
