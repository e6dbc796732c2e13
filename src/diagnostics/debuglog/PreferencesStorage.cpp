// Integer settings from an INI file, with GetPrivateProfileIntA's rules.
#include <cstring>
#include <new>

#include "diagnostics/debuglog/DebugLog.h"
#include "platform/platform.h"

namespace bbDebugLog {

namespace {
// Win32 error numbers the callers of GetInt know.
constexpr int32_t kErrorInvalidData = 13;
constexpr int32_t kErrorInvalidParameter = 87;
// A default no sensible setting uses: reading it back means "maybe missing".
constexpr int kProbe = 6844;
}  // namespace

unsigned PreferencesStorageTraits<char>::ReadInt(const char* section, const char* key, int defaultValue,
                                                 const char* path)
{
    return bbPlatform::GetPrivateProfileIntA(section, key, defaultValue, path);
}

size_t PreferencesStorageTraits<char>::Length(const char* text) { return std::strlen(text); }

template <class Char, class Traits>
TPreferencesStorage<Char, Traits>::TPreferencesStorage(const Char* path)
{
    if (!path)
        return;
    size_t n = Traits::Length(path);
    m_path = new (std::nothrow) Char[n + 1];
    if (m_path)
        std::memcpy(m_path, path, (n + 1) * sizeof(Char));
}

template <class Char, class Traits>
TPreferencesStorage<Char, Traits>::~TPreferencesStorage()
{
    delete[] m_path;
}

template <class Char, class Traits>
bool TPreferencesStorage<Char, Traits>::GetInt(const Char* section, const Char* key, int* result)
{
    if (!m_path || !m_path[0]) {
        m_lastError = kErrorInvalidData;
        return false;
    }
    if (!section || !key || !result) {
        m_lastError = kErrorInvalidParameter;
        return false;
    }
    // A missing key gives back the default: read with two different ones,
    // so that a stored value equal to either still counts.
    unsigned value = Traits::ReadInt(section, key, kProbe, m_path);
    if (value == static_cast<unsigned>(kProbe)) {
        unsigned again = Traits::ReadInt(section, key, 0, m_path);
        if (again == 0)
            return false;
        value = again;
    }
    m_lastError = bbPlatform::GetLastError();
    *result = static_cast<int>(value);
    return true;
}

template class TPreferencesStorage<char, PreferencesStorageTraits<char>>;

}  // namespace bbDebugLog
