# cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=.../version.cpp -P version.cmake
# Writes the definition of cmd::kVersion, "VERSION (commit HASH)", with the
# commit of SOURCE_DIR ("-dirty" when files differ from it, "unknown" outside
# a git checkout). The file is rewritten only when its text changes, so that
# an unchanged commit rebuilds nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "-dirty")
  endif()
endif()
set(text "// Written by tools/version.cmake at build time.\nnamespace cmd {\nextern const char kVersion[];\nconst char kVersion[] = \"${VERSION} (commit ${commit})\";\n}  // namespace cmd\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
