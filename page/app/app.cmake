# The web app's files, which the nginx front serves beside the page: the
# manifest, the icons (drawn from icon.svg) and the service worker (sw.js
# and the module it imports, bundled into one classic script). They go to
# ${CMAKE_BINARY_DIR}/app, and the package installs them in
# /usr/share/studylog/app. Included from the top CMakeLists.txt.
#
# Needs esbuild, as the page does, and node (scripts/deps build); without
# node the files are left out, which the service itself does not need.

find_program(ESBUILD_EXECUTABLE esbuild)
find_program(NODE_EXECUTABLE node)
set(APP_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(APP_DIR ${CMAKE_BINARY_DIR}/app)
set(APP_ICONS icon-192.png icon-512.png icon-maskable-192.png icon-maskable-512.png)

if(ESBUILD_EXECUTABLE AND NODE_EXECUTABLE)
  add_custom_command(OUTPUT ${APP_DIR}/sw.js
    COMMAND ${ESBUILD_EXECUTABLE} ${APP_SOURCE_DIR}/sw.js --bundle --format=iife
            --target=es2020 --log-level=warning --outfile=${APP_DIR}/sw.js
    DEPENDS ${APP_SOURCE_DIR}/sw.js ${APP_SOURCE_DIR}/kept_page.mjs
    COMMENT "Bundling the service worker")
  list(TRANSFORM APP_ICONS PREPEND ${APP_DIR}/ OUTPUT_VARIABLE app_icon_files)
  add_custom_command(OUTPUT ${app_icon_files}
    COMMAND ${NODE_EXECUTABLE} ${APP_SOURCE_DIR}/draw_icons.mjs ${APP_DIR}
    DEPENDS ${APP_SOURCE_DIR}/draw_icons.mjs ${APP_SOURCE_DIR}/icon.svg
    COMMENT "Drawing the app's icons")
  set(app_copied)
  foreach(name manifest.webmanifest icon.svg)
    add_custom_command(OUTPUT ${APP_DIR}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy ${APP_SOURCE_DIR}/${name} ${APP_DIR}/${name}
      DEPENDS ${APP_SOURCE_DIR}/${name})
    list(APPEND app_copied ${APP_DIR}/${name})
  endforeach()
  add_custom_target(web_app ALL DEPENDS ${APP_DIR}/sw.js ${app_icon_files} ${app_copied})
  install(FILES ${APP_DIR}/sw.js ${app_icon_files} ${app_copied}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/studylog/app)
else()
  message(WARNING "node not found: the web app's files (manifest, icons, "
                  "service worker) are left out; scripts/deps build installs them")
endif()
