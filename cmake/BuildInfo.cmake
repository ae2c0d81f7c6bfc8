# Writes the build's identity (version, commit, time) into OUT.
# The file is rewritten only when the version or commit changes, so an
# unchanged checkout does not relink.
execute_process(COMMAND git describe --tags --match "v[0-9]*"
                WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE describe
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(commit STREQUAL "")
  set(commit "unknown")
endif()
if(NOT rc EQUAL 0 OR describe STREQUAL "")
  # No release tag yet: count from v0.0.0.
  execute_process(COMMAND git rev-list --count HEAD
                  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE count
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(count STREQUAL "")
    set(describe "v0.0.0")
  else()
    set(describe "v0.0.0-${count}-g${commit}")
  endif()
endif()
set(key "${describe} ${commit}")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  string(FIND "${old}" "// key: ${key}\n" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT} "// key: ${key}\n// Generated at build time.\nnamespace vorn::cmd {\nextern const char* const buildVersion = \"${describe}\";\nextern const char* const buildCommit = \"${commit}\";\nextern const char* const buildTime = \"${now}\";\n}  // namespace vorn::cmd\n")
