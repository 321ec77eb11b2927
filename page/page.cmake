# The dashboard template, made by the build from the sources in page/:
# esbuild bundles the modules of page/js (start.js is the entry, and its
# imports are the list of what the page holds) into one minified script for
# the browsers of the baseline below, and assemble.cmake puts it and the
# stylesheet into the markup. The template lands in templates/ of the build
# tree, where the service finds it when run from there; DASHBOARD_TEMPLATE
# names it for the tests and the package.

# Every phone browser of the last five years runs ES2020.
set(PAGE_BROWSER_BASELINE es2020)

find_program(ESBUILD_EXECUTABLE esbuild REQUIRED)
file(GLOB PAGE_MODULES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/js/*.js)
set(PAGE_BUNDLE ${CMAKE_BINARY_DIR}/page/dashboard.js)
set(DASHBOARD_TEMPLATE ${CMAKE_BINARY_DIR}/templates/dashboard.tmpl)

# Strict, as the modules are: a bundle of them as a classic script is not.
add_custom_command(OUTPUT ${PAGE_BUNDLE}
  COMMAND ${ESBUILD_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/js/start.js --bundle --format=iife
    --target=${PAGE_BROWSER_BASELINE} --minify --charset=utf8 --legal-comments=none
    "--banner:js='use strict';" --log-level=warning --outfile=${PAGE_BUNDLE}
  DEPENDS ${PAGE_MODULES}
  COMMENT "Bundling the page's script (page/js)"
  VERBATIM)
add_custom_command(OUTPUT ${DASHBOARD_TEMPLATE}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT=${PAGE_BUNDLE} -DOUT=${DASHBOARD_TEMPLATE}
    -P ${CMAKE_CURRENT_LIST_DIR}/assemble.cmake
  DEPENDS ${PAGE_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/assemble.cmake
    ${CMAKE_CURRENT_LIST_DIR}/dashboard.html ${CMAKE_CURRENT_LIST_DIR}/style.css
  COMMENT "Making templates/dashboard.tmpl from page/"
  VERBATIM)
add_custom_target(dashboard_template ALL DEPENDS ${DASHBOARD_TEMPLATE})
