# Writes the table of expected MD5 digests of the web client's pages and
# scripts that lie directly in the web root (see WebFileDigests.h).
# Run as: cmake -DWWWROOT=<folder> -DOUTPUT=<file.cpp> -P GenerateWebFileDigests.cmake
if(NOT WWWROOT OR NOT OUTPUT)
  message(FATAL_ERROR "WWWROOT and OUTPUT are required")
endif()
file(GLOB _files LIST_DIRECTORIES false "${WWWROOT}/*.html" "${WWWROOT}/*.js")
list(SORT _files)
set(_rows "")
foreach(_file IN LISTS _files)
  get_filename_component(_name "${_file}" NAME)
  # Generated at run time and served from the server file cache, never from disk.
  if(_name STREQUAL "server-config.js")
    continue()
  endif()
  file(MD5 "${_file}" _md5)
  string(TOLOWER "${_md5}" _md5)
  string(APPEND _rows "    {\"${_name}\", \"${_md5}\"},\n")
endforeach()
set(_text "// Generated from the web client at build time; do not edit.\n#include \"WebFileDigests.h\"\n\nnamespace kiv {\n\nconst std::map<std::string, std::string> MD5_HASHES = {\n${_rows}};\n\n} // namespace kiv\n")
# Rewrite only on change, so an unchanged web client does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${_text}")
