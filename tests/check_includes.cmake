# Fails when a file under SOURCE_DIR includes a quoted header by a path
# ("../diary/storage.hpp", "store/file_watch.hpp") instead of by its bare
# name, which only its layer's include folders can resolve.
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*/")
  foreach(line ${lines})
    string(APPEND found "${source}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Headers included by a path, around the layers' include folders:\n${found}")
endif()
