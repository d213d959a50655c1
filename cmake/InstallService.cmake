# Run by `cmake --install` (and by CPack) after the programs and the module are in place:
# installs the service's part of the layout, with the folders for settings and state taken
# from the install prefix as GNU's conventions place them:
#   prefix /usr        settings in /etc/kelvane-guide, module folder /var/lib/kelvane-guide
#   prefix /opt/NAME   /etc/opt/NAME/kelvane-guide, /var/opt/NAME/lib/kelvane-guide
#   any other prefix   PREFIX/etc/kelvane-guide, PREFIX/var/lib/kelvane-guide
# and
#   PREFIX/lib/systemd/system/kelvane-guide.service   the unit, its paths filled in
#   SETTINGS/webhost.conf, SETTINGS/KelvaneGuide.conf   the host's options, the module's settings
#   MODULES/KelvaneGuide.so, MODULES/templates, MODULES/KelvaneGuide.conf
#                                                     links to the installed module, its
#                                                     templates and its settings, so that the
#                                                     module folder serves the book put into
#                                                     MODULES/files/book/
# Expects KELVANE_SOURCE_DIR and KELVANE_BINARY_DIR (set by the install code before it).
# Files go through file(INSTALL), which honours DESTDIR and the install manifest; absolute
# link targets name the final paths, without DESTDIR.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _prefix "${_prefix}")
if(_prefix STREQUAL "/usr")
  set(_etc "/etc")
  set(_var "/var")
elseif(_prefix MATCHES "^/opt/([^/]+)$")
  set(_etc "/etc/opt/${CMAKE_MATCH_1}")
  set(_var "/var/opt/${CMAKE_MATCH_1}")
else()
  set(_etc "${_prefix}/etc")
  set(_var "${_prefix}/var")
endif()
set(_confdir "${_etc}/kelvane-guide")
set(_statedir "${_var}/lib/kelvane-guide")
set(_moduledir "${_prefix}/lib/kelvane-guide")

# A work folder of this run's own: installs and packages of one tree may run at once.
string(SHA1 _target "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
string(SUBSTRING "${_target}" 0 12 _target)
string(RANDOM LENGTH 8 _run)
set(_work "${KELVANE_BINARY_DIR}/install-service-${_target}-${_run}")
file(MAKE_DIRECTORY "${_work}/unit" "${_work}/links")

set(BINDIR "${_prefix}/bin")
set(CONFDIR "${_confdir}")
set(STATEDIR "${_statedir}")
if(_statedir STREQUAL "/var/lib/kelvane-guide")
  set(STATE_SETTING "StateDirectory=kelvane-guide\nStateDirectoryMode=0755")
else()
  set(STATE_SETTING "ReadWritePaths=${_statedir}")
endif()
configure_file("${KELVANE_SOURCE_DIR}/deploy/systemd/kelvane-guide.service.in"
  "${_work}/unit/kelvane-guide.service" @ONLY)
file(INSTALL DESTINATION "${_prefix}/lib/systemd/system" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${_work}/unit/kelvane-guide.service")

file(INSTALL DESTINATION "${_confdir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${KELVANE_SOURCE_DIR}/deploy/systemd/webhost.conf"
        "${KELVANE_SOURCE_DIR}/deploy/systemd/KelvaneGuide.conf")

file(CREATE_LINK "${_moduledir}/KelvaneGuide.so" "${_work}/links/KelvaneGuide.so" SYMBOLIC)
file(CREATE_LINK "${_moduledir}/templates" "${_work}/links/templates" SYMBOLIC)
file(CREATE_LINK "${_confdir}/KelvaneGuide.conf" "${_work}/links/KelvaneGuide.conf" SYMBOLIC)
file(INSTALL DESTINATION "${_statedir}" TYPE FILE
  FILES "${_work}/links/KelvaneGuide.so" "${_work}/links/templates"
        "${_work}/links/KelvaneGuide.conf")
file(REMOVE_RECURSE "${_work}")
