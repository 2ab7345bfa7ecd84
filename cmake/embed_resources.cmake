# talvo_embed_resources(<target> <xml> <c-name> [FILL]): compiles the files that a .gresource.xml
# lists (paths relative to the repository root) into a C source of <target>. The files come from
# the list itself, so a file added to it is embedded and rebuilt on change with nothing else to
# name. With FILL, the shell's own text files (.html, .css) are filled in first:
# @TALVO_SHELL_BACKGROUND@ becomes the shell's dark colour, so that its pages show the one colour
# the window paints. The front-end's files are embedded as they are.
function(talvo_embed_resources target xml c_name)
  cmake_parse_arguments(PARSE_ARGV 3 EMBED "FILL" "" "")
  get_filename_component(xml "${xml}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${xml}")
  execute_process(
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${PROJECT_SOURCE_DIR} --generate-dependencies
            "${xml}"
    OUTPUT_VARIABLE listed
    RESULT_VARIABLE failed
    ERROR_VARIABLE message)
  if(failed)
    message(FATAL_ERROR "${xml}: ${message}")
  endif()
  string(REPLACE "\n" ";" listed "${listed}")
  set(filled_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${c_name}_files)
  set(inputs)
  foreach(file IN LISTS listed)
    if(file STREQUAL "")
      continue()
    endif()
    if(EMBED_FILL AND file MATCHES "\\.(html|css)$")
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
      configure_file(${file} ${filled_dir}/${relative} @ONLY)
      list(APPEND inputs ${filled_dir}/${relative})
    else()
      list(APPEND inputs ${file})
    endif()
  endforeach()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${c_name}.c)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${filled_dir} --sourcedir=${PROJECT_SOURCE_DIR}
            --generate-source --c-name=${c_name} --target=${output} "${xml}"
    DEPENDS "${xml}" ${inputs}
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
