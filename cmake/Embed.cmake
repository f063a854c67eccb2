# quillmar_embed(target name dir glob): embeds every file of dir matching glob
# into target as quillmar::embedded::<name>(), a sorted list of
# {file name, contents}.
function(quillmar_embed target name dir glob)
  file(GLOB files CONFIGURE_DEPENDS "${dir}/${glob}")
  list(SORT files)
  set(out "${CMAKE_BINARY_DIR}/embed/${name}.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DOUT=${out} "-DFILES=${files}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# quillmar_embed_tree(target name dir): embeds every file below dir, dot files
# included, named by its path relative to dir.
function(quillmar_embed_tree target name dir)
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
  list(SORT files)
  set(out "${CMAKE_BINARY_DIR}/embed/${name}.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DOUT=${out} -DBASE=${dir} "-DFILES=${files}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
