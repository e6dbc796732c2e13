// The Lua lock around every use of the host's Lua state: the machine-wide
// lock of the platform layer (one per user, recovering from a holder that
// died), taken and released through the two exported calls, and the
// library's own wait for it, which also answers the cancel event.
//
// When the lock cannot be had (the object under its name belongs to another
// user, is of another kind or size, or the shared-memory folder is not
// there), each call writes one line saying so to standard error (standard
// output may carry an image) and returns without having taken or released
// anything; the Lua chunk then runs without the lock.
#include <string>

#include "bitmapbuffer/progress.h"
#include "platform/platform.h"
#include "transform/progress.h"

namespace {

void Complain(const char* call, const std::string& why, const char* outcome)
{
    try {
        bbPlatform::WriteStandardError(std::string(call) + ": " + why + "; " + outcome + "\n");
    } catch (...) {
        // No memory for the line: the failure goes unsaid, the caller goes on.
    }
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void bbProgress::SetTakeOverPauseForTests(unsigned milliseconds)
{
    bbPlatform::SetTakeOverPauseForTests(milliseconds);
}
#endif

bbProgress::LuaLock bbProgress::LockForLuaUnlessCanceled()
{
    try {
        std::string why;
        switch (bbPlatform::TakeMachineLock(&Canceled, why)) {
        case bbPlatform::MachineLockResult::Taken: return LuaLock::Taken;
        case bbPlatform::MachineLockResult::Stopped: return LuaLock::Canceled;
        case bbPlatform::MachineLockResult::Failed: break;
        }
        Complain("lock_for_Lua", why, "going on without the lock");
    } catch (...) {
    }
    return LuaLock::Unlocked;
}

void lock_for_Lua()
{
    // Nothing may leave an exported function; the chunk then runs unlocked.
    try {
        std::string why;
        if (bbPlatform::TakeMachineLock(nullptr, why) == bbPlatform::MachineLockResult::Failed)
            Complain("lock_for_Lua", why, "going on without the lock");
    } catch (...) {
    }
}

void lock_for_Lua_release()
{
    try {
        std::string why;
        if (!bbPlatform::ReleaseMachineLock(why))
            Complain("lock_for_Lua_release", why, "nothing released");
    } catch (...) {
    }
}
