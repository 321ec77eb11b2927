# Makes templates/dashboard.tmpl from the page's sources in page/:
#
#   cmake -P page/assemble.cmake                 writes templates/dashboard.tmpl
#   cmake -DOUT=file -P page/assemble.cmake      writes it to `file` instead
#   cmake -DCHECK=1 -P page/assemble.cmake       fails when the committed file
#                                                differs from a fresh assembly
#   cmake -DPART=script -DOUT=file -P ...        writes only the <script> element
#
# The markup (dashboard.html) holds two marker lines: `<!-- @style -->` takes
# style.css inside a <style> element, and `<!-- @script -->` takes the script
# files, in the order below, inside one <script> element and one function, so
# that nothing they declare reaches `window`, without their comment lines and
# indents. The same input always gives the
# same bytes. A `{{` in the stylesheet or a script would be read as a
# template marker, so it stops the assembly.

cmake_minimum_required(VERSION 3.25)

get_filename_component(PAGE_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
get_filename_component(ROOT_DIR "${PAGE_DIR}" DIRECTORY)
set(TEMPLATE "${ROOT_DIR}/templates/dashboard.tmpl")
set(COMMAND_LINE "cmake -P page/assemble.cmake")

# The order of the script: helpers first, start-up last. tests/js/load_page.js
# keeps the same list.
set(SCRIPT_FILES dom dates filters table charts timer goals review today import print form start)

function(read_source relative out_var)
  file(READ "${PAGE_DIR}/${relative}" text)
  string(FIND "${text}" "{{" marker)
  if(NOT relative STREQUAL "dashboard.html" AND NOT marker EQUAL -1)
    message(FATAL_ERROR "page/${relative} holds `{{`, which the template would read as a marker; write it as '{' + '{'")
  endif()
  string(FIND "${text}" "\r" cr)
  if(NOT cr EQUAL -1)
    message(FATAL_ERROR "page/${relative} has CR line ends; use LF")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# A script file as the page carries it: the lines that are only a comment
# left empty and every line's indent dropped, which spares a phone over a
# quarter of the text to read before the page can start. Each line stays a
# line, so a position in the page is still one in the file. A template
# literal (a backquote outside a comment) could span lines, and would change.
function(compact relative text out_var)
  string(REGEX REPLACE "\n[ ]*//[^\n]*" "\n" compacted "\n${text}")
  string(REGEX REPLACE "\n[ ]+" "\n" compacted "${compacted}")
  string(FIND "${compacted}" "`" backquote)
  if(NOT backquote EQUAL -1)
    message(FATAL_ERROR "page/${relative} has a backquote outside a comment line; the assembly drops indents and comment lines, which would change a template literal")
  endif()
  string(SUBSTRING "${compacted}" 1 -1 compacted)
  set(${out_var} "${compacted}" PARENT_SCOPE)
endfunction()

set(script "<script>\n(function () {\n'use strict';\n")
foreach(name IN LISTS SCRIPT_FILES)
  read_source("js/${name}.js" source)
  compact("js/${name}.js" "${source}" source)
  string(APPEND script "\n// page/js/${name}.js\n${source}")
endforeach()
string(APPEND script "})();\n</script>\n")

if(PART STREQUAL "script")
  if(NOT OUT)
    message(FATAL_ERROR "PART=script needs OUT=<file>")
  endif()
  file(WRITE "${OUT}" "${script}")
  return()
elseif(DEFINED PART)
  message(FATAL_ERROR "PART can only be `script`")
endif()

read_source("style.css" style)
read_source("dashboard.html" html)

foreach(marker IN ITEMS style script)
  string(REGEX MATCHALL "\n<!-- @${marker} -->\n" found "${html}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "page/dashboard.html needs the line `<!-- @${marker} -->` once, not ${count} times")
  endif()
endforeach()
string(REPLACE "\n<!-- @style -->\n" "\n<style>\n${style}</style>\n" html "${html}")
string(REPLACE "\n<!-- @script -->\n" "\n${script}" html "${html}")

# The template's own comment, its first line, says where it comes from.
string(FIND "${html}" "{{!\n" comment)
if(NOT comment EQUAL 0)
  message(FATAL_ERROR "page/dashboard.html must begin with a `{{!` comment line")
endif()
string(SUBSTRING "${html}" 4 -1 html)
set(html "{{!\n  Made from the files in page/ by `${COMMAND_LINE}`: change those\n  and run it again; a change made here is lost.\n\n${html}")

if(CHECK)
  file(READ "${TEMPLATE}" committed)
  if(NOT committed STREQUAL html)
    message(FATAL_ERROR "templates/dashboard.tmpl differs from what page/ makes; run `${COMMAND_LINE}` and commit the result")
  endif()
  return()
endif()

if(NOT OUT)
  set(OUT "${TEMPLATE}")
endif()
file(WRITE "${OUT}" "${html}")
