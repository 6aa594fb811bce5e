// Exported frames of the probing family. There is no handle: the result
// output is required and not checked.
#include "api/guarded_call.h"
#include "base/result_codes.h"
#include "probe/interleave_probe.h"
#include "probe/ts_3d_probe.h"

using ts188::GuardedCall;

long TsIs3D(const char* path, int* result) {
    *result = 0;  // also what a failure leaves
    return GuardedCall([&] {
        int answer = 0;
        const long code = ts188::ProbeStereoscopic(path, answer);
        *result = answer;
        return code;
    });
}

long TsIsInterleave(const char* path, int* result) {
    return GuardedCall([&] {
        int answer = 0;
        const long code = ts188::ProbeInterleave(path, answer);
        if (code >= 0) *result = answer;
        return code;
    });
}
