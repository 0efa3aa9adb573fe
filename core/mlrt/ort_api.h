/*
 * Turns the runtime's raw pointer table into typed C++ calls. A caller looks up the entry symbol,
 * asks the base it returns for the table of kApiVersion, and wraps that table in Api. One macro
 * list of slots is expanded twice, once into an index array that is checked at compile time and
 * once into Api's members, so the checks and the calls cannot drift apart. Calls that return
 * OrtStatus* give null on success; any other status belongs to the caller and goes back through
 * ReleaseStatus.
 */
#pragma once
// Our declarations of the part of the inference runtime's C interface that the
// binding calls. No header of the runtime exists here, and the library is only
// ever opened with dlopen: this file is the whole contract. The function table is
// an array of pointers; each slot below is read at its fixed index, and the
// indices are checked at compile time against the table's size and order.
// Only core/mlrt (and the benchmark's bare loop) include this file.
#include <cstddef>
#include <cstdint>

namespace vornelic::mlrt::ort {

// These types are declared but never defined, so they can be handled only through pointers and
// their layout stays the library's business. A handle obtained from a Create call is owned by the
// caller and needs the Release call of the same type.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTypeInfo;
// Ownership depends on the source: GetTensorTypeAndShape hands over an object to release, while
// CastTypeInfoToTensorInfo gives a const pointer into the OrtTypeInfo, which must not be released
// and is good only while that type info lives.
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;
struct OrtModelMetadata;
// The default allocator belongs to the runtime, so the list has no release for it. Names and
// metadata strings allocated through it are returned with AllocatorFree, not with free or delete.
struct OrtAllocator;

enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
// The numbers are part of the binary contract and must not be reordered. Because the underlying
// type is fixed as int, a code without a name here can still be held and compared.
enum OrtErrorCode : int {
  kOk = 0, kFail = 1, kInvalidArgument = 2, kNoSuchFile = 3, kNoModel = 4, kEngineError = 5,
  kRuntimeException = 6, kInvalidProtobuf = 7, kModelLoaded = 8, kNotImplemented = 9, kInvalidGraph = 10,
  kEpFail = 11, kModelLoadCanceled = 12, kModelRequiresCompilation = 13, kNotFound = 14,
};
// Element types use the runtime's own numbering (they stop matching ONNX's after 23).
enum ONNXTensorElementDataType : int {};
// Only a tensor has shape and element type to read, so this kind is what to compare before using
// tensor calls on a value.
enum ONNXType : int { kTypeUnknown = 0, kTypeTensor = 1 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };
// No names are listed, yet the fixed int type lets any level be passed with a static_cast.
enum GraphOptimizationLevel : int {};

// The entry point's answer: exactly two pointers, never extended.
struct OrtApiBase {
  // The member order is the layout: this pointer comes first and the version text second. Null has
  // to be ruled out before the result reaches Api, which does not test it.
  const void* (*GetApi)(std::uint32_t version);  // the table, NULL when that version is not offered
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kApiBaseSymbol = "OrtGetApiBase";
// API 26 is the version of the 1.26 library; newer libraries answer it too.
inline constexpr std::uint32_t kApiVersion = 26;
// Valid indices run from 0 to 418.
inline constexpr std::size_t kApiSlots = 419;

// index | name | returns | parameters
#define VORNELIC_ORT_SLOTS(X)                                                                                     \
  X(1, GetErrorCode, OrtErrorCode, const OrtStatus*)                                                              \
  X(2, GetErrorMessage, const char*, const OrtStatus*)                                                            \
  X(3, CreateEnv, OrtStatus*, OrtLoggingLevel, const char*, OrtEnv**)                                             \
  X(6, DisableTelemetryEvents, OrtStatus*, const OrtEnv*)                                                         \
  X(7, CreateSession, OrtStatus*, const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)             \
  X(8, CreateSessionFromArray, OrtStatus*, const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,     \
    OrtSession**)                                                                                                 \
  X(9, Run, OrtStatus*, OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,            \
    std::size_t, const char* const*, std::size_t, OrtValue**)                                                     \
  X(10, CreateSessionOptions, OrtStatus*, OrtSessionOptions**)                                                    \
  X(24, SetIntraOpNumThreads, OrtStatus*, OrtSessionOptions*, int)                                                \
  X(25, SetInterOpNumThreads, OrtStatus*, OrtSessionOptions*, int)                                                \
  X(30, SessionGetInputCount, OrtStatus*, const OrtSession*, std::size_t*)                                        \
  X(31, SessionGetOutputCount, OrtStatus*, const OrtSession*, std::size_t*)                                       \
  X(33, SessionGetInputTypeInfo, OrtStatus*, const OrtSession*, std::size_t, OrtTypeInfo**)                       \
  X(34, SessionGetOutputTypeInfo, OrtStatus*, const OrtSession*, std::size_t, OrtTypeInfo**)                      \
  X(36, SessionGetInputName, OrtStatus*, const OrtSession*, std::size_t, OrtAllocator*, char**)                   \
  X(37, SessionGetOutputName, OrtStatus*, const OrtSession*, std::size_t, OrtAllocator*, char**)                  \
  X(39, CreateRunOptions, OrtStatus*, OrtRunOptions**)                                                            \
  X(46, RunOptionsSetTerminate, OrtStatus*, OrtRunOptions*)                                                       \
  X(47, RunOptionsUnsetTerminate, OrtStatus*, OrtRunOptions*)                                                     \
  X(49, CreateTensorWithDataAsOrtValue, OrtStatus*, const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, \
    std::size_t, ONNXTensorElementDataType, OrtValue**)                                                           \
  X(50, IsTensor, OrtStatus*, const OrtValue*, int*)                                                              \
  X(51, GetTensorMutableData, OrtStatus*, OrtValue*, void**)                                                      \
  X(55, CastTypeInfoToTensorInfo, OrtStatus*, const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)              \
  X(56, GetOnnxTypeFromTypeInfo, OrtStatus*, const OrtTypeInfo*, ONNXType*)                                       \
  X(60, GetTensorElementType, OrtStatus*, const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*)           \
  X(61, GetDimensionsCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::size_t*)                           \
  X(62, GetDimensions, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)                  \
  X(64, GetTensorShapeElementCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::size_t*)                   \
  X(65, GetTensorTypeAndShape, OrtStatus*, const OrtValue*, OrtTensorTypeAndShapeInfo**)                          \
  X(67, GetValueType, OrtStatus*, const OrtValue*, ONNXType*)                                                     \
  X(69, CreateCpuMemoryInfo, OrtStatus*, OrtAllocatorType, OrtMemType, OrtMemoryInfo**)                           \
  X(76, AllocatorFree, OrtStatus*, OrtAllocator*, void*)                                                          \
  X(78, GetAllocatorWithDefaultOptions, OrtStatus*, OrtAllocator**)                                               \
  X(92, ReleaseEnv, void, OrtEnv*)                                                                                \
  X(93, ReleaseStatus, void, OrtStatus*)                                                                          \
  X(94, ReleaseMemoryInfo, void, OrtMemoryInfo*)                                                                  \
  X(95, ReleaseSession, void, OrtSession*)                                                                        \
  X(96, ReleaseValue, void, OrtValue*)                                                                            \
  X(97, ReleaseRunOptions, void, OrtRunOptions*)                                                                  \
  X(98, ReleaseTypeInfo, void, OrtTypeInfo*)                                                                      \
  X(99, ReleaseTensorTypeAndShapeInfo, void, OrtTensorTypeAndShapeInfo*)                                          \
  X(100, ReleaseSessionOptions, void, OrtSessionOptions*)                                                         \
  X(111, SessionGetModelMetadata, OrtStatus*, const OrtSession*, OrtModelMetadata**)                              \
  X(116, ModelMetadataLookupCustomMetadataMap, OrtStatus*, const OrtModelMetadata*, OrtAllocator*, const char*,   \
    char**)                                                                                                       \
  X(118, ReleaseModelMetadata, void, OrtModelMetadata*)                                                           \
  X(123, ModelMetadataGetCustomMetadataMapKeys, OrtStatus*, const OrtModelMetadata*, OrtAllocator*, char***,      \
    std::int64_t*)                                                                                                \
  X(130, AddSessionConfigEntry, OrtStatus*, OrtSessionOptions*, const char*, const char*)

namespace detail {
#define VORNELIC_ORT_INDEX(index, name, ret, ...) index,
// The trailing comma each row leaves is legal in an initializer list, and the variadic part of the
// macro swallows the parameter types.
inline constexpr std::size_t kSlotIndices[] = {VORNELIC_ORT_SLOTS(VORNELIC_ORT_INDEX)};
#undef VORNELIC_ORT_INDEX
constexpr bool slots_in_order() {
  for (std::size_t i = 0; i < std::size(kSlotIndices); ++i) {
    if (kSlotIndices[i] >= kApiSlots) return false;
    // Strictly ascending order also rules out duplicates: 8 followed by 8 fails just as 9 followed
    // by 8 does. Whether an index belongs to the function named beside it is not something this
    // can tell.
    if (i > 0 && kSlotIndices[i] <= kSlotIndices[i - 1]) return false;
  }
  return true;
}
static_assert(slots_in_order(), "every slot lies inside API 26's table, each index once, in ascending order");
}  // namespace detail

// The table of API 26. Each member forwards to the function at its slot.
class Api {
 public:
  // Keeps the pointer and copies nothing, so the table, and with it the loaded library, must
  // outlive this object and its copies.
  explicit Api(const void* table) : slots_(static_cast<void* const*>(table)) {}

// For the row of Run this yields the type RunFn, the constant RunSlot = 9 and a member Run that
// casts slots_[9] to RunFn and calls it. The cast takes the row's word for the signature, so
// parameter types must match the library's exactly. Arguments are deduced first and converted at
// the inner call, which is why an absent pointer is written nullptr: a literal 0 would arrive as
// int and not compile. The slot is not tested for null here; has() answers that.
#define VORNELIC_ORT_MEMBER(index, name, ret, ...)                                         \
  using name##Fn = ret (*)(__VA_ARGS__);                                                   \
  static constexpr std::size_t name##Slot = index;                                         \
  template <typename... A>                                                                 \
  ret name(A... args) const {                                                              \
    static_assert(index < kApiSlots);                                                      \
    return reinterpret_cast<name##Fn>(slots_[index])(args...);                             \
  }
  VORNELIC_ORT_SLOTS(VORNELIC_ORT_MEMBER)
#undef VORNELIC_ORT_MEMBER

  // Whether a slot holds a function at all (a corrupt table would not).
  bool has(std::size_t index) const { return index < kApiSlots && slots_[index] != nullptr; }

 private:
  void* const* slots_;
};

// Offsets as the runtime lays them out: slot i at i pointers from the start.
static_assert(Api::CreateEnvSlot * sizeof(void*) == 24);
// Slot 6 sits between listed slots 3 and 7, so a mistyped 5 would still be ascending and only this
// line would stop it. The offset check above likewise pins CreateEnv, 3 * 8 = 24, and so requires
// 8-byte pointers.
static_assert(Api::DisableTelemetryEventsSlot == 6);  // the entry after EnableTelemetryEvents
// The last row has no successor to bound it: 131 would pass the order check but fails here.
static_assert(Api::RunSlot == 9 && Api::ReleaseStatusSlot == 93 && Api::AddSessionConfigEntrySlot == 130);

}  // namespace vornelic::mlrt::ort
