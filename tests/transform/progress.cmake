# Progress step and pacing, the cancel event and poll, the Lua lock.
bb_test(test_progress SOURCES
  transform/test_progress.cpp
  transform/test_cancel.cpp
  transform/test_lua_lock.cpp)
