# Installs the build into a fresh prefix and checks the program folder, the
# links, the shared data, the desktop entry and the icon.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWITH_UPDATER=ON|OFF -P InstallLayout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

set(failures "")
# Every path that must exist, with the name it is reported by.
macro(expect_file path)
  if(NOT EXISTS "${path}")
    file(RELATIVE_PATH _name "${PREFIX}" "${path}")
    list(APPEND failures "missing ${_name}")
  endif()
endmacro()

set(folder "${PREFIX}/${PROGRAM_FOLDER}")
foreach(f zerkon_vistel language_eng.msd language_rus.msd icons/zerkon_vistel.svg
          icons/disconnected.svg icons/connected_off.svg icons/connected_on.svg)
  expect_file("${folder}/${f}")
endforeach()
if(WITH_UPDATER)
  expect_file("${folder}/updater")
endif()

# The link runs the program in its folder, where its data and the updater are.
set(link "${PREFIX}/bin/zerkon_vistel")
if(NOT IS_SYMLINK "${link}")
  list(APPEND failures "bin/zerkon_vistel is not a link")
endif()
file(REAL_PATH "${link}" target)
file(REAL_PATH "${folder}/zerkon_vistel" program)
if(NOT target STREQUAL program)
  list(APPEND failures "bin/zerkon_vistel points at ${target}")
endif()
expect_file("${PREFIX}/bin/vistelctl")

foreach(f language_eng.msd language_rus.msd)
  expect_file("${PREFIX}/share/zerkon_vistel/${f}")
endforeach()
expect_file("${PREFIX}/share/icons/hicolor/scalable/apps/zerkon_vistel.svg")

set(entry "${PREFIX}/share/applications/zerkon_vistel.desktop")
if(EXISTS "${entry}")
  file(READ "${entry}" text)
  string(FIND "${text}" "\nExec=${PREFIX}/bin/zerkon_vistel\n" exec_at)
  string(FIND "${text}" "\nIcon=zerkon_vistel\n" icon_at)
  string(FIND "${text}" "@" placeholder_at)
  if(exec_at LESS 0)
    list(APPEND failures "desktop entry does not start ${PREFIX}/bin/zerkon_vistel")
  endif()
  if(icon_at LESS 0)
    list(APPEND failures "desktop entry names no icon")
  endif()
  if(placeholder_at GREATER_EQUAL 0)
    list(APPEND failures "desktop entry keeps a placeholder")
  endif()
else()
  list(APPEND failures "missing share/applications/zerkon_vistel.desktop")
endif()

if(failures)
  list(JOIN failures "\n  " lines)
  message(FATAL_ERROR "install layout:\n  ${lines}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
