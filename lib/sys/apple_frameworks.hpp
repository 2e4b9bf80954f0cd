// The few CoreFoundation and SystemConfiguration types, constants and functions that the system proxy
// settings reader calls, declared here from Apple's reference documentation of those frameworks, so that the
// reader compiles wherever macOS's C headers are at hand without the framework headers (the project's
// macOS compile stage on Linux) and the same declarations are the ones built on a Mac. Link with
// `-framework CoreFoundation -framework SystemConfiguration`.
//
// Only what the reader uses is here: opaque reference types, the scalar types of their signatures and the
// two enumeration values it passes. Included on macOS only.
#pragma once

#include <cstdint>

extern "C" {

// CoreFoundation: base types.
using Boolean = unsigned char;
using UInt8 = std::uint8_t;
using SInt32 = std::int32_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFNumberRef = const struct __CFNumber*;
using CFBooleanRef = const struct __CFBoolean*;
using CFArrayRef = const struct __CFArray*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFMutableDictionaryRef = struct __CFDictionary*;
using CFStringEncoding = std::uint32_t;
using CFNumberType = CFIndex;
struct CFDictionaryKeyCallBacks;
struct CFDictionaryValueCallBacks;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFBooleanRef kCFBooleanFalse;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFStringGetTypeID(void);

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType the_type, void* value_ptr);

CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean is_external_representation);
CFIndex CFStringGetLength(CFStringRef the_string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef the_string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* key_call_backs,
                                                 const CFDictionaryValueCallBacks* value_call_backs);
void CFDictionarySetValue(CFMutableDictionaryRef the_dict, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef the_dict, const void* key);

// SystemConfiguration: the dynamic store.
using SCDynamicStoreRef = const struct __SCDynamicStore*;
struct SCDynamicStoreContext;
using SCDynamicStoreCallBack = void (*)(SCDynamicStoreRef store, CFArrayRef changed_keys, void* info);

extern const CFStringRef kSCDynamicStoreUseSessionKeys;

SCDynamicStoreRef SCDynamicStoreCreateWithOptions(CFAllocatorRef allocator, CFStringRef name,
                                                  CFDictionaryRef store_options,
                                                  SCDynamicStoreCallBack callout,
                                                  SCDynamicStoreContext* context);
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);

}  // extern "C"

// The two enumeration values passed (CFStringBuiltInEncodings, CFNumberType).
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFNumberType kCFNumberSInt32Type = 3;
