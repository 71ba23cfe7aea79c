/*
 * Implements errors as handles to immutable, shared records, each with a message, an optional
 * code, details, a stack and the error that caused it. Wrapping puts a new record in front of the
 * cause, so readers walk from the outermost record inwards: text is joined, while codes and
 * details come from the first record that has them. Adding details copies the record, leaving
 * other holders of the same error untouched. Stacks are stored as raw addresses and turned into
 * names only when Detailed asks.
 */
#include "platform/base/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace platform::base {

struct Error::Data {
  std::string message;
  std::optional<int> code;
  Error cause;
  std::vector<void*> frames;
  std::optional<ErrorDetails> details;
};

namespace {

constexpr int kMaxFrames = 32;

// The frames from the caller of Error::New/Wrap on. Those two and this helper are not worth showing;
// how many frames they take varies (a sanitizer's interceptor of backtrace adds one), so the stack is
// cut after the return address into New/Wrap.
[[gnu::noinline]] std::vector<void*> captureStack() {
  // Four entries beyond the limit make room for the helper frames that are cut off below.
  std::array<void*, kMaxFrames + 4> buf{};
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  // This is the address in New, WithCode or Wrap to which this function returns. It has to stay
  // out of line and be called by them directly, or the cut would fall on another frame.
  void* intoMaker = __builtin_return_address(0);
  int first = 0;
  while (first < n && buf[first] != intoMaker) ++first;
  // If the address is not found, the whole stack is kept from index 0. With 36 entries and a match
  // at index 1, entries 2 to 33 remain, which is 32 frames.
  first = first < n ? first + 1 : 0;
  // Parentheses, not braces: braces would make a list of the two iterators themselves (addresses on
  // this stack frame), not of the return addresses between them.
  return std::vector<void*>(buf.begin() + first, buf.begin() + std::min(n, first + kMaxFrames));
}

std::string describeFrame(void* addr) {
  // Zeroed so that the checks after a failed dladdr read null pointers and fall through to the
  // bare address.
  Dl_info info{};
  if (::dladdr(addr, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    // __cxa_demangle allocates its result with malloc; on failure the pointer is null, which free
    // accepts, and the mangled name is used.
    std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc)
    auto offset = static_cast<const char*>(addr) - static_cast<const char*>(info.dli_saddr);
    return fmt::format("{}+0x{:x}", name, offset);
  }
  if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
    // Without a symbol, the offset from the module's load base still identifies the place whatever
    // address the module was loaded at.
    auto offset = static_cast<const char*>(addr) - static_cast<const char*>(info.dli_fbase);
    return fmt::format("{}+0x{:x}", info.dli_fname, offset);
  }
  return fmt::format("{}", addr);
}

}  // namespace

Error Error::New(std::string message) {
  return Error(
      std::make_shared<const Data>(Data{std::move(message), std::nullopt, Error(), captureStack(), std::nullopt}));
}

Error Error::WithCode(int code, std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), code, Error(), captureStack(), std::nullopt}));
}

Error Error::Plain(std::string message, std::optional<int> code) {
  // The empty frame list makes HasStack false and lets Detailed pass over this record.
  return Error(std::make_shared<const Data>(Data{std::move(message), code, Error(), {}, std::nullopt}));
}

Error Error::Wrap(const Error& cause, std::string message) {
  // The wrapper gets no code of its own, so Code() goes on to the cause's.
  return Error(
      std::make_shared<const Data>(Data{std::move(message), std::nullopt, cause, captureStack(), std::nullopt}));
}

std::string Error::Text() const {
  if (!data_) return {};
  if (!data_->cause) return data_->message;
  // An empty wrapper message adds no stray ": ". Otherwise "connect" around "refused" reads
  // "connect: refused".
  if (data_->message.empty()) return data_->cause.Text();
  return data_->message + ": " + data_->cause.Text();
}

const std::string& Error::Message() const {
  // A reference is returned, so a nil error needs an empty string that outlives the call.
  static const std::string kEmpty;
  return data_ ? data_->message : kEmpty;
}

std::optional<int> Error::Code() const {
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    if (d->code) return d->code;
  }
  return std::nullopt;
}

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknown: return "unknown";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kExhausted: return "exhausted";
    case ErrorKind::kCanceled: return "canceled";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kProtocol: return "protocol";
    case ErrorKind::kInternal: return "internal";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUnknown: return "unknown";
    case Outcome::kNotDone: return "not done";
    case Outcome::kDone: return "done";
  }
  return "unknown";
}

Error Error::With(ErrorDetails details) const {
  // A nil error stays nil: details cannot turn success into a failure.
  if (!data_) return {};
  Data copy = *data_;
  // Replaces the record's details as a whole, which is why the setters below start from a copy of
  // the existing ones.
  copy.details = std::move(details);
  return Error(std::make_shared<const Data>(std::move(copy)));
}

Error Error::WithKind(ErrorKind kind) const {
  // Starts from this record's own details, not those merged from its causes; the latter remain
  // reachable through Details().
  ErrorDetails d = data_ && data_->details ? *data_->details : ErrorDetails{};
  d.kind = kind;
  return With(std::move(d));
}

Error Error::WithOutcome(base::Outcome outcome) const {
  ErrorDetails d = data_ && data_->details ? *data_->details : ErrorDetails{};
  d.outcome = outcome;
  return With(std::move(d));
}

Error Error::WithKind(ErrorKind kind, bool retryable) const {
  ErrorDetails d = data_ && data_->details ? *data_->details : ErrorDetails{};
  d.kind = kind;
  d.retryable = retryable;
  return With(std::move(d));
}

ErrorDetails Error::Details() const {
  ErrorDetails out;
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    if (!d->details) continue;
    const ErrorDetails& e = *d->details;
    // Each field is merged separately, and an unknown or empty one counts as not given. An outer
    // kTimeout over an inner kUnavailable with an sqlstate yields kTimeout with that sqlstate.
    if (out.kind == ErrorKind::kUnknown) out.kind = e.kind;
    if (!out.retryable) out.retryable = e.retryable;
    if (!out.outcome) out.outcome = e.outcome;
    if (out.sqlstate.empty()) out.sqlstate = e.sqlstate;
    if (out.s3_code.empty()) out.s3_code = e.s3_code;
    if (!out.http_status) out.http_status = e.http_status;
  }
  return out;
}

Error Error::Cause() const { return data_ ? data_->cause : Error(); }

bool Error::HasStack() const { return data_ && !data_->frames.empty(); }

std::string Error::Detailed() const {
  std::string out = Text();
  // The deepest stack is the most telling: it is where the failure began.
  const Data* withStack = nullptr;
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    // Later matches overwrite earlier ones, so the innermost record that has frames wins.
    if (!d->frames.empty()) withStack = d;
  }
  if (withStack == nullptr) return out;
  int i = 1;
  for (void* f : withStack->frames) out += fmt::format("\n{}. {}", i++, describeFrame(f));
  return out;
}

}  // namespace platform::base
