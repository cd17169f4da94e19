# Build step behind phone_embed_files (cmake/PhoneModule.cmake), run as
#   cmake -DOUT=x.cpp -DBASE=dir -DLIST=files.txt -DFUNCTION=ns::Name -P EmbedFiles.cmake
# (LIST: one path a line)
# Writes a C++ source holding each file's bytes and one look-up function
#   std::optional<std::string_view> ns::Name(std::string_view path)
# that finds a file by its path below BASE ("sdk/x.js"), with "/" between
# folders. The build runs it only when a file or the list changed.
cmake_minimum_required(VERSION 3.25)

string(FIND "${FUNCTION}" "::" _sep REVERSE)
if(_sep LESS 0)
  message(FATAL_ERROR "FUNCTION must be qualified by a namespace: ${FUNCTION}")
endif()
string(SUBSTRING "${FUNCTION}" 0 ${_sep} _ns)
math(EXPR _nameStart "${_sep} + 2")
string(SUBSTRING "${FUNCTION}" ${_nameStart} -1 _fn)

set(_arrays "")
set(_table "")
set(_i 0)
file(STRINGS "${LIST}" FILES)
list(SORT FILES)
foreach(_f IN LISTS FILES)
  file(RELATIVE_PATH _rel "${BASE}" "${_f}")
  if(_rel MATCHES "^\\.\\./" OR _rel MATCHES "[\"\\\\]")
    message(FATAL_ERROR "cannot embed ${_f}: not a plain path below ${BASE}")
  endif()
  file(READ "${_f}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  if(_size EQUAL 0)
    set(_bytes "0")
  else()
    # 24 bytes a line
    string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
           "\\1\n" _hex "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  endif()
  string(APPEND _arrays "// ${_rel}\nconst unsigned char kFile${_i}[] = {\n${_bytes}\n};\n")
  string(APPEND _table "    {\"${_rel}\", kFile${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_text "// Generated at build time from the files below ${BASE}; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>

namespace {

${_arrays}
struct Entry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

const Entry kEntries[] = {
${_table}    {{}, nullptr, 0},
};

}  // namespace

namespace ${_ns} {

std::optional<std::string_view> ${_fn}(std::string_view path) {
  for (const Entry& e : kEntries) {
    if (e.data != nullptr && e.path == path)
      return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return std::nullopt;
}

}  // namespace ${_ns}
")

file(WRITE "${OUT}" "${_text}")
