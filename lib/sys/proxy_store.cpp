#include "lib/sys/proxy_store.hpp"

#include <cmath>
#include <limits>

#if defined(__APPLE__)
#include "lib/sys/apple_frameworks.hpp"
#endif

namespace sys {

// Setting a key again replaces its value even if the old one was a string, as one map holds both
// types. Returning the object lets calls be chained.
MemoryProxyDictionary& MemoryProxyDictionary::set_number(std::string key, double value) {
  values_.insert_or_assign(std::move(key), value);
  return *this;
}

MemoryProxyDictionary& MemoryProxyDictionary::set_string(std::string key, std::string value) {
  values_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

std::optional<std::int32_t> MemoryProxyDictionary::int32_value(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  const double* number = std::get_if<double>(&it->second);
  // The truncation test rejects fractions and NaN, which never equals itself; infinities fall to
  // the range test. Both must precede the cast, which is undefined for values that do not fit:
  // 8080.0 gives 8080, while 8080.5 and 2147483648.0 give none.
  if (number == nullptr || std::trunc(*number) != *number ||
      *number < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      *number > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*number);
}

std::optional<std::string> MemoryProxyDictionary::string_value(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  const std::string* text = std::get_if<std::string>(&it->second);
  if (text == nullptr) {
    return std::nullopt;
  }
  return *text;
}

#if defined(__APPLE__)

namespace {

// Owns one Core Foundation reference.
template <class Ref>
class CfOwned {
 public:
  // Takes over a reference the caller already owns, without retaining it; pass only results of
  // Create or Copy functions.
  explicit CfOwned(Ref ref) : ref_(ref) {}
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  ~CfOwned() {
    // CFRelease must not be given null, which a failed Create call leaves here.
    if (ref_ != nullptr) {
      CFRelease(ref_);
    }
  }
  Ref get() const noexcept { return ref_; }

 private:
  Ref ref_;
};

// A new string holding `text` (UTF-8), owned by the caller; null when it cannot be made.
CFStringRef cf_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

class SystemProxyDictionary final : public ProxyDictionary {
 public:
  explicit SystemProxyDictionary(CFDictionaryRef dict) : dict_(dict) {}

  std::optional<std::int32_t> int32_value(std::string_view key) const override {
    const CFTypeRef value = lookup(key);
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) {
      return std::nullopt;
    }
    SInt32 out = 0;
    // The call also reports failure when the number cannot be converted without loss, so such
    // values give none.
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out)) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(out);
  }

  std::optional<std::string> string_value(std::string_view key) const override {
    const CFTypeRef value = lookup(key);
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
      return std::nullopt;
    }
    const auto text = static_cast<CFStringRef>(value);
    // This is the worst case for UTF-8 plus the terminating zero, so the buffer is usually too
    // long and is cut to the real text below.
    const CFIndex capacity =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(text, out.data(), capacity, kCFStringEncodingUTF8)) {
      return std::nullopt;
    }
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
  }

 private:
  CFTypeRef lookup(std::string_view key) const {
    const CfOwned<CFStringRef> cf_key(cf_string(key));
    if (cf_key.get() == nullptr) {
      return nullptr;
    }
    return CFDictionaryGetValue(dict_.get(), cf_key.get());
  }

  CfOwned<CFDictionaryRef> dict_;
};

}  // namespace

std::unique_ptr<ProxyDictionary> copy_system_proxy_dictionary() {
  const CfOwned<CFMutableDictionaryRef> options(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (options.get() == nullptr) {
    return nullptr;
  }
  CFDictionarySetValue(options.get(), kSCDynamicStoreUseSessionKeys, kCFBooleanFalse);
  const CfOwned<CFStringRef> name(cf_string("tessamoor"));
  if (name.get() == nullptr) {
    return nullptr;
  }
  const CfOwned<SCDynamicStoreRef> store(
      SCDynamicStoreCreateWithOptions(kCFAllocatorDefault, name.get(), options.get(), nullptr, nullptr));
  if (store.get() == nullptr) {
    return nullptr;
  }
  const CFDictionaryRef proxies = SCDynamicStoreCopyProxies(store.get());
  if (proxies == nullptr) {
    return nullptr;
  }
  return std::make_unique<SystemProxyDictionary>(proxies);
}

#else

std::unique_ptr<ProxyDictionary> copy_system_proxy_dictionary() {
  return nullptr;
}

#endif

}  // namespace sys
