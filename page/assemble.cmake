# Makes the dashboard template from the page's sources; the build runs it
# (page/page.cmake) after esbuild has bundled page/js into one script:
#
#   cmake -DSCRIPT=bundle.js -DOUT=dashboard.tmpl -P page/assemble.cmake
#
# The markup (dashboard.html) holds two marker lines: `<!-- @style -->` takes
# style.css inside a <style> element, and `<!-- @script -->` takes the bundle
# inside one <script> element. The same input always gives the same bytes. A
# `{{` in the stylesheet or the bundle would be read as a template marker, so
# it stops the assembly.

cmake_minimum_required(VERSION 3.25)

get_filename_component(PAGE_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
foreach(needed IN ITEMS SCRIPT OUT)
  if(NOT ${needed})
    message(FATAL_ERROR "assemble.cmake needs -D${needed}=<file>")
  endif()
endforeach()

# `file` read whole; `shown` is how the messages name it.
function(read_source file shown out_var)
  file(READ "${file}" text)
  string(FIND "${text}" "{{" marker)
  if(NOT shown STREQUAL "page/dashboard.html" AND NOT marker EQUAL -1)
    message(FATAL_ERROR "${shown} holds `{{`, which the template would read as a marker; write it so that none is left once minified, e.g. '{'.repeat(2)")
  endif()
  string(FIND "${text}" "\r" cr)
  if(NOT cr EQUAL -1)
    message(FATAL_ERROR "${shown} has CR line ends; use LF")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

read_source("${SCRIPT}" "the page's script (bundled from page/js)" script)
read_source("${PAGE_DIR}/style.css" "page/style.css" style)
read_source("${PAGE_DIR}/dashboard.html" "page/dashboard.html" html)
if(NOT script MATCHES "\n$")
  string(APPEND script "\n")
endif()

foreach(marker IN ITEMS style script)
  string(REGEX MATCHALL "\n<!-- @${marker} -->\n" found "${html}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "page/dashboard.html needs the line `<!-- @${marker} -->` once, not ${count} times")
  endif()
endforeach()
string(REPLACE "\n<!-- @style -->\n" "\n<style>\n${style}</style>\n" html "${html}")
string(REPLACE "\n<!-- @script -->\n" "\n<script>\n${script}</script>\n" html "${html}")

# The template's own comment, its first line, says where it comes from.
string(FIND "${html}" "{{!\n" comment)
if(NOT comment EQUAL 0)
  message(FATAL_ERROR "page/dashboard.html must begin with a `{{!` comment line")
endif()
string(SUBSTRING "${html}" 4 -1 html)
set(html "{{!\n  Made by the build from the files in page/: change those and build\n  again; a change made here is lost.\n\n${html}")

file(WRITE "${OUT}" "${html}")
