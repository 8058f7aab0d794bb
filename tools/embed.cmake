# kr_embed_packed(OUTPUT <cpp> NAMESPACE <ns> ROOT <dir> FILES <path>... [SECTION <name>])
#
# Writes a C++ source that defines
#   extern const unsigned char <ns>::kData[];  extern const size_t <ns>::kSize;
# kData is the gzip of a manifest, one line "SIZE PATH" per file and then an
# empty line, followed by the files (paths relative to ROOT) one after another.
# With SECTION the data sits in a section of that name, away from the data
# every run reads. The source is rewritten only when it changes, and the same
# files always give the same source.
include_guard(GLOBAL)

function(kr_embed_packed)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE;ROOT;SECTION" "FILES" ${ARGN})
  set(work "${E_OUTPUT}.work")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")

  set(manifest "")
  foreach(path IN LISTS E_FILES)
    file(SIZE "${E_ROOT}/${path}" size)
    string(APPEND manifest "${size} ${path}\n")
  endforeach()
  file(WRITE "${work}/manifest" "${manifest}\n")
  # cmake -E cat copies bytes as they are: the fonts go through unchanged.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${work}/manifest" ${E_FILES}
                  WORKING_DIRECTORY "${E_ROOT}" OUTPUT_FILE "${work}/packed" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "packing the files for ${E_OUTPUT} failed")
  endif()
  file(ARCHIVE_CREATE OUTPUT "${work}/packed.gz" PATHS "${work}/packed" FORMAT raw
       COMPRESSION GZip COMPRESSION_LEVEL 9)

  file(READ "${work}/packed.gz" hex HEX)
  # Bytes 4 to 7 of a gzip header hold a time stamp, which only changes the
  # output: zero it.
  string(SUBSTRING "${hex}" 0 8 head)
  string(SUBSTRING "${hex}" 16 -1 tail)
  set(hex "${head}00000000${tail}")
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 32 bytes a line, each as \xHH: the next character is always a backslash
  # or a quote, so no escape runs into the next byte.
  string(REPEAT "[0-9a-f]" 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" data "${hex}")
  string(REPLACE "\n" "\"\n    \"" data "${data}")

  set(attribute "")
  if(E_SECTION)
    set(attribute "__attribute__((section(\"${E_SECTION}\"), used)) ")
  endif()
  file(WRITE "${work}/source.cpp"
"// Made by tools/embed.cmake from the files it names; do not edit.
#include <cstddef>

namespace ${E_NAMESPACE} {

extern const unsigned char kData[];
extern const size_t kSize;

${attribute}const unsigned char kData[${size} + 1] =
    \"${data}\";
const size_t kSize = ${size};

}  // namespace ${E_NAMESPACE}
")
  configure_file("${work}/source.cpp" "${E_OUTPUT}" COPYONLY)
  file(REMOVE_RECURSE "${work}")
endfunction()
