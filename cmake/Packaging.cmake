# Installation layout and the Debian packages.
#
# Two packages, built with cpack from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr:
#   tovikpower  the program, its systemd unit, man page, bash completion and drop-in example;
#   toviksim    the simulated board system: the TovikSim command and its preload library.
# The simulator stays out of the daemon's package: a board-monitoring install then carries no
# library that takes over /dev/i2c-N, and a development machine can have the simulator alone.
#
# The preload lives in a private directory (a library without SONAME has no place in the
# linker's path); TovikSim finds it as ../lib/ next to its own real location, so the command
# is installed beside it and linked from the bin directory.

set(TOVIK_PACKAGE_MAINTAINER "Quorvel Ltd <tovik@quorvel.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(TOVIK_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")

set(TOVIK_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tovikpower)
set(TOVIK_SIM_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/toviksim)
set(TOVIK_SIM_LIBEXEC lib/toviksim)
set(TOVIK_UNITDIR lib/systemd/system)
set(TOVIK_COMPLETIONDIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(TOVIK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TOVIK_GEN_DIR ${PROJECT_BINARY_DIR}/packaging)

# Compressed without a timestamp, so the packages are reproducible.
function(tovik_gzip out in)
  add_custom_command(OUTPUT ${out}
    COMMAND gzip -9nc ${in} > ${out}
    DEPENDS ${in} VERBATIM)
endfunction()

# Files made from templates: the unit and the drop-in name the installed program.
set(TOVIK_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(TOVIK_FULL_DOCDIR ${CMAKE_INSTALL_PREFIX}/${TOVIK_DOCDIR})
configure_file(${TOVIK_PACKAGING_DIR}/tovikpower.service.in ${TOVIK_GEN_DIR}/tovikpower.service @ONLY)
configure_file(${TOVIK_PACKAGING_DIR}/poweroff-on-power-input.conf.in
  ${TOVIK_GEN_DIR}/poweroff-on-power-input.conf @ONLY)
set(TOVIK_DEB_VERSION ${PROJECT_VERSION}-${TOVIK_PACKAGE_RELEASE})
configure_file(${TOVIK_PACKAGING_DIR}/changelog.in ${TOVIK_GEN_DIR}/changelog @ONLY)

foreach(TOVIK_LINTIAN_PACKAGE tovikpower toviksim)
  configure_file(${TOVIK_PACKAGING_DIR}/lintian-overrides.in
    ${TOVIK_GEN_DIR}/lintian/${TOVIK_LINTIAN_PACKAGE} @ONLY)
endforeach()

tovik_gzip(${TOVIK_GEN_DIR}/TovikPower.1.gz ${PROJECT_SOURCE_DIR}/man/TovikPower.1)
tovik_gzip(${TOVIK_GEN_DIR}/TovikSim.1.gz ${PROJECT_SOURCE_DIR}/man/TovikSim.1)
tovik_gzip(${TOVIK_GEN_DIR}/changelog.Debian.gz ${TOVIK_GEN_DIR}/changelog)
add_custom_target(tovik_packaging_files ALL DEPENDS
  ${TOVIK_GEN_DIR}/TovikPower.1.gz ${TOVIK_GEN_DIR}/TovikSim.1.gz
  ${TOVIK_GEN_DIR}/changelog.Debian.gz)

# tovikpower
install(FILES ${TOVIK_GEN_DIR}/TovikPower.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tovikpower)
install(FILES ${PROJECT_SOURCE_DIR}/completion/TovikPower
  DESTINATION ${TOVIK_COMPLETIONDIR} COMPONENT tovikpower)
install(FILES ${TOVIK_GEN_DIR}/tovikpower.service
  DESTINATION ${TOVIK_UNITDIR} COMPONENT tovikpower)
install(FILES ${TOVIK_PACKAGING_DIR}/copyright DESTINATION ${TOVIK_DOCDIR} COMPONENT tovikpower)
install(FILES ${TOVIK_GEN_DIR}/poweroff-on-power-input.conf
  DESTINATION ${TOVIK_DOCDIR}/examples COMPONENT tovikpower)

# toviksim
install(TARGETS TovikSim RUNTIME DESTINATION ${TOVIK_SIM_LIBEXEC}/bin COMPONENT toviksim)
install(TARGETS TovikSimPreload LIBRARY DESTINATION ${TOVIK_SIM_LIBEXEC}/lib COMPONENT toviksim)
file(RELATIVE_PATH TOVIK_SIM_LINK
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${TOVIK_SIM_LIBEXEC}/bin/TovikSim)
install(CODE "
  set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bindir}\")
  message(STATUS \"Installing: \${bindir}/TovikSim -> ${TOVIK_SIM_LINK}\")
  file(CREATE_LINK \"${TOVIK_SIM_LINK}\" \"\${bindir}/TovikSim\" SYMBOLIC)
  " COMPONENT toviksim)
install(FILES ${TOVIK_GEN_DIR}/TovikSim.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT toviksim)
install(FILES ${PROJECT_SOURCE_DIR}/completion/TovikSim
  DESTINATION ${TOVIK_COMPLETIONDIR} COMPONENT toviksim)
install(FILES ${TOVIK_PACKAGING_DIR}/copyright DESTINATION ${TOVIK_SIM_DOCDIR} COMPONENT toviksim)

# What only a Debian package carries: left out of a plain "cmake --install".
foreach(pkg tovikpower toviksim)
  install(FILES ${TOVIK_GEN_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT debian-${pkg} EXCLUDE_FROM_ALL)
  install(FILES ${TOVIK_GEN_DIR}/lintian/${pkg}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT debian-${pkg}
    EXCLUDE_FROM_ALL)
endforeach()

# CPack: Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovikpower)
set(CPACK_PACKAGE_VENDOR "Quorvel Ltd")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL tovikpower toviksim debian-tovikpower debian-toviksim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVIK_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOVIK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE tovikpower)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(DEFINED TOVIK_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOVIK_DEB_ARCH})
endif()
# dpkg-shlibdeps must look for the target's libraries, not the build machine's.
set(TOVIK_CPACK_HOST_ARCH "${TOVIK_DEB_ARCH}")
configure_file(${TOVIK_PACKAGING_DIR}/CPackProjectConfig.cmake.in
  ${TOVIK_GEN_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${TOVIK_GEN_DIR}/CPackProjectConfig.cmake)

set(CPACK_DEBIAN_TOVIKPOWER_PACKAGE_NAME tovikpower)
set(CPACK_DEBIAN_TOVIKPOWER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOVIKPOWER_PACKAGE_SUGGESTS "toviksim")
set(CPACK_DEBIAN_TOVIKPOWER_PACKAGE_CONTROL_EXTRA
  ${TOVIK_PACKAGING_DIR}/postinst ${TOVIK_PACKAGING_DIR}/prerm ${TOVIK_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_TOVIKPOWER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOVIKPOWER_DESCRIPTION
"set up, read and monitor the Tovik PoE PSU board of a Raspberry Pi
TovikPower talks to the Tovik PoE PSU board, a power-over-Ethernet supply
stacked on a Raspberry Pi, over I2C (i2c-dev). It sets the board up (CPU fan,
power on/off delays, GPIO assignments, V2 switch, watchdog, EEPROM save),
shows its readings, and as a daemon runs your commands when the power on/off
input triggers, V2 falls below a minimum or the watchdog signals.
.
The systemd unit tovikpower.service is installed but not enabled; it does
nothing until a drop-in gives it the monitors and commands you want.")

set(CPACK_DEBIAN_TOVIKSIM_PACKAGE_NAME toviksim)
set(CPACK_DEBIAN_TOVIKSIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOVIKSIM_PACKAGE_SUGGESTS "tovikpower, i2c-tools")
set(CPACK_DEBIAN_TOVIKSIM_DESCRIPTION
"simulated Tovik boards behind Linux i2c-dev, for testing programs
TovikSim runs a program on simulated I2C buses with Tovik boards on them: a
preload library answers the program's i2c-dev calls the way the kernel does
and records every transfer and system log line. It serves TovikPower as well
as i2c-tools or Python smbus scripts, and lets you rehearse TovikPower's
daemon commands before trusting them on the real board.")

include(CPack)
# One package per group: the program's files and its Debian files.
foreach(pkg tovikpower toviksim)
  cpack_add_component_group(${pkg})
  cpack_add_component(${pkg} GROUP ${pkg})
  cpack_add_component(debian-${pkg} GROUP ${pkg})
endforeach()
