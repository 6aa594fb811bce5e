// Exported frames of the cutting family.
#include "api/guarded_call.h"
#include "base/result_codes.h"
#include "edit/ts_editor.h"

using ts188::GuardedCreate;
using ts188::GuardedDestroy;
using ts188::GuardedUse;
using ts188::kOk;
using ts188::TsEditor;

namespace ts188 {
// Must come before the first Guarded call on TsEditor: the primary template is only declared, so
// its kValue would not compile.
template <>
struct HandleTag<TsEditor> {
    static constexpr uint64_t kValue = 0x7473313838454458ull;  // "ts188EDX"
};
}  // namespace ts188

long TsEditCreate(const char* sourcePath, const char* destinationPath, void** handle) {
    // A negative result from Create reaches the caller as E_FAIL; the editor is then deleted and
    // *handle stays unwritten.
    return GuardedCreate<TsEditor>(
        handle, [&](TsEditor& editor) { return editor.Create(sourcePath, destinationPath); });
}

long TsEditSetInterval(void* handle, double startTime, double endTime, double, double) {
    return GuardedUse<TsEditor>(handle, [&](TsEditor& editor) {
        editor.SetInterval(startTime, endTime);
        return kOk;
    });
}

long TsEditTransform(void* handle) {
    return GuardedUse<TsEditor>(handle, [](TsEditor& editor) { return editor.Transform(); });
}

long TsEditGetError(void* handle, char* buffer, unsigned long size) {
    return GuardedUse<TsEditor>(handle, [&](TsEditor& editor) {
        // Null with size 0 passes on to GetError, which must therefore not write through it.
        if (!buffer && size > 0) return E_POINTER;
        editor.GetError(buffer, size);
        return kOk;
    });
}

long TsEditDestroy(void* handle) {
    // The editor is freed even if Release fails or throws, so the handle is dead after E_FAIL too.
    return GuardedDestroy<TsEditor>(handle, [](TsEditor& editor) { return editor.Release(); });
}
