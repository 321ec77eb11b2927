# Install rules and the Debian package (cpack -G DEB in the build directory).
# Included at the end of the top CMakeLists.txt, after the studylog target.
#
# The package installs:
#   /usr/bin/studylog
#   /usr/bin/studylog-edit                        corrects the diary by hand
#   /usr/bin/studylog-correct                     the correction server
#   /usr/share/studylog/templates/dashboard.tmpl   default dashboard template
#   /usr/share/studylog/app/                      the web app's files that the
#                                                 nginx front serves (page/app)
#   /usr/lib/systemd/system/studylog.service       hardened unit, DynamicUser
#   /usr/lib/systemd/system/studylog-correct.service
#                                                 the correction server's,
#                                                 the same user and folder
#   /usr/share/doc/studylog/examples/env           example /etc/studylog/env
#   /usr/share/doc/studylog/examples/nginx.conf    TLS front for other devices
# It has no maintainer scripts: the units prepare their state directory at
# start (one dynamic user, named in both), and the operator writes
# /etc/studylog/env.

include(GNUInstallDirs)

install(TARGETS studylog studylog-edit studylog-correct RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DASHBOARD_TEMPLATE}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/studylog/templates)
# The unit names /usr/bin/studylog and /usr/share/studylog: it belongs to the
# package, whose prefix is /usr.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/studylog.service
  ${PROJECT_SOURCE_DIR}/packaging/studylog-correct.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/env.example
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/studylog/examples RENAME env)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nginx.conf.example
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/studylog/examples RENAME nginx.conf)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "studylog")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "studylog")
set(CPACK_PACKAGE_CONTACT "studylog maintainers <studylog@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted study diary web service")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The long description; CPack puts the summary above it and indents it as
# the control file wants (a blank line becomes " .").
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "studylog keeps a study diary (day, subject, theme, minutes, challenge and
its level) in one JSON file and serves it over HTTP: a JSON API guarded by a
bearer token, and an HTML dashboard rendered from a template.

The package ships a hardened systemd unit that runs the service as a dynamic
user with its data in /var/lib/studylog, and a second one for the correction
server (the dashboard's Edit, Delete and Undo), as the same user on the same
data. The units are neither enabled nor started on installation.")
# Depends is computed by dpkg-shlibdeps from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
