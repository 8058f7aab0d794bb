# cmake -DKR=path/to/kr -DOUTPUT_DIR=... -P completions.cmake
# Writes kr's completion scripts under the names each shell looks for: kr
# (bash), _kr (zsh), kr.fish. kr runs with a home of its own inside
# OUTPUT_DIR, so that a build leaves the user's home alone.
set(ENV{HOME} "${OUTPUT_DIR}/home")
file(MAKE_DIRECTORY "${OUTPUT_DIR}/home")
foreach(pair "bash;kr" "zsh;_kr" "fish;kr.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND "${KR}" completion ${shell} OUTPUT_FILE "${OUTPUT_DIR}/${name}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
