# Runs at install time (from cmake_install.cmake): writes the relay's systemd unit and its
# configuration with the paths of the prefix being installed to.
#   /usr      -> /etc/yol-relay/yol-relay.conf, /lib/systemd/system/yol-relay.service
#   elsewhere -> PREFIX/etc/yol-relay/yol-relay.conf, PREFIX/lib/systemd/system/yol-relay.service
# The key and the database always live in /var/lib/yol-relay: the unit's StateDirectory.
set(YOL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(YOL_DOCDIR "${CMAKE_INSTALL_PREFIX}/share/doc")
set(YOL_STATEDIR "/var/lib")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(YOL_SYSCONFDIR "/etc")
  set(unit_dir "/lib/systemd/system")
else()
  set(YOL_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

set(out "${YOL_PACKAGING_BINARY_DIR}/relay-service")
configure_file("${YOL_PACKAGING_DIR}/yol-relay.service.in" "${out}/yol-relay.service" @ONLY)
configure_file("${YOL_PACKAGING_DIR}/yol-relay.conf.in" "${out}/yol-relay.conf" @ONLY)

# file(INSTALL) adds $DESTDIR itself and lists what it wrote in the install manifest.
file(INSTALL "${out}/yol-relay.service" DESTINATION "${unit_dir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${out}/yol-relay.conf" DESTINATION "${YOL_SYSCONFDIR}/yol-relay"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
