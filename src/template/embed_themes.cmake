# Writes the C++ source that carries every file under ROOT (the built-in
# theme tree) in the program's read-only data: each file's bytes through the
# assembler's .incbin, and a table of (path, begin, end) in byte order of
# the paths. Run as: cmake -DROOT=<dir> -DOUT=<file.cpp> -P embed_themes.cmake
file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false ${ROOT}/*)
list(SORT files)
set(body "// Generated from the themes/ folder; do not edit.\n#include \"template/builtin_themes_data.hpp\"\n\n")
set(table "")
set(i 0)
foreach(rel ${files})
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "theme file name not embeddable: ${rel}")
  endif()
  string(APPEND body "asm(\".section .rodata\\n.balign 16\\nskav_theme_file_${i}:\\n.incbin \\\"${ROOT}/${rel}\\\"\\nskav_theme_file_${i}_end:\\n.byte 0\\n.previous\");\n")
  string(APPEND body "extern \"C\" const char skav_theme_file_${i}[], skav_theme_file_${i}_end[];\n")
  string(APPEND table "    {\"${rel}\", skav_theme_file_${i}, skav_theme_file_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nnamespace skav::templating::embedded {\n\nconst EmbeddedFile kFiles[] = {\n${table}    {nullptr, nullptr, nullptr}};\nconst std::size_t kFileCount = ${i};\n\n}  // namespace skav::templating::embedded\n")
# Rewrite only on change, so that an unchanged tree does not rebuild.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUT} "${body}")
