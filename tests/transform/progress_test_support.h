// Helpers of the progress, cancel and Lua-lock tests: a real Lua host whose
// CallBack records what it receives, and a child process to talk to.
#pragma once

#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bbTest {

// A Lua state as a host has it: standard libraries and a global CallBack
// that appends its argument to the global table `seen`.
class LuaHost {
public:
    LuaHost() : m_state(luaL_newstate())
    {
        luaL_openlibs(m_state);
        Run("seen = {}\n"
            "function CallBack(text) seen[#seen + 1] = text end");
    }
    ~LuaHost() { lua_close(m_state); }
    LuaHost(const LuaHost&) = delete;
    LuaHost& operator=(const LuaHost&) = delete;

    lua_State* State() const { return m_state; }

    // Runs host code; fails the test on any Lua error.
    void Run(const char* code)
    {
        int top = lua_gettop(m_state);
        if (luaL_dostring(m_state, code) != LUA_OK) {
            ADD_FAILURE() << "Lua: " << lua_tostring(m_state, -1);
        }
        lua_settop(m_state, top);
    }

    // The texts CallBack received, in order.
    std::vector<std::string> Seen() const
    {
        std::vector<std::string> out;
        lua_getglobal(m_state, "seen");
        int n = static_cast<int>(lua_rawlen(m_state, -1));
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(m_state, -1, i);
            size_t len = 0;
            const char* s = lua_tolstring(m_state, -1, &len);
            out.emplace_back(s ? std::string(s, len) : std::string("<not a string>"));
            lua_pop(m_state, 1);
        }
        lua_pop(m_state, 1);
        return out;
    }

    // A global's value as a boolean (nil and false are false).
    bool GlobalTrue(const char* name) const
    {
        lua_getglobal(m_state, name);
        bool v = lua_toboolean(m_state, -1) != 0;
        lua_pop(m_state, 1);
        return v;
    }

private:
    lua_State* m_state;
};

// A pipe between the test and a child process, each end used for one-byte
// messages.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (::pipe(fd) != 0)
            ADD_FAILURE() << "pipe";
    }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    void CloseRead()
    {
        if (fd[0] >= 0)
            ::close(fd[0]);
        fd[0] = -1;
    }
    void CloseWrite()
    {
        if (fd[1] >= 0)
            ::close(fd[1]);
        fd[1] = -1;
    }
    bool Send(char c) { return ::write(fd[1], &c, 1) == 1; }
    // The next byte, or -1 when none came within `milliseconds`.
    int Receive(int milliseconds)
    {
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, milliseconds) != 1)
            return -1;
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
    }
};

// Waits for a child and returns its exit status, or -1 when it did not exit
// normally (a signal) — 128 + the signal then goes into *signal.
inline int WaitChild(pid_t pid, int* signal = nullptr)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (signal && WIFSIGNALED(status))
        *signal = WTERMSIG(status);
    return -1;
}

}  // namespace bbTest
