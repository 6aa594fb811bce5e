// Exported frames of the cutting family.
#include <new>

#include "base/result_codes.h"
#include "edit/ts_editor.h"

using ts188::kOk;
using ts188::TsEditor;

namespace {
TsEditor* Editor(void* handle) { return static_cast<TsEditor*>(handle); }
}  // namespace

long TsEditCreate(const char* sourcePath, const char* destinationPath, void** handle) {
    if (!handle) return E_POINTER;
    TsEditor* editor = new (std::nothrow) TsEditor;
    if (!editor) return E_FAIL;
    if (editor->Create(sourcePath, destinationPath) < 0) {
        delete editor;
        return E_FAIL;
    }
    *handle = editor;
    return kOk;
}

long TsEditSetInterval(void* handle, double startTime, double endTime, double, double) {
    if (!handle) return E_POINTER;
    Editor(handle)->SetInterval(startTime, endTime);
    return kOk;
}

long TsEditTransform(void* handle) {
    if (!handle) return E_POINTER;
    return Editor(handle)->Transform();
}

long TsEditDestroy(void* handle) {
    if (!handle) return E_POINTER;
    TsEditor* editor = Editor(handle);
    const long result = editor->Release();
    delete editor;
    return result;
}
