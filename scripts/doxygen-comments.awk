# Doxygen input filter for the public headers (Doxyfile.in). Their comments are plain `//` lines,
# in the house style; this shows them to Doxygen as documentation and keeps every line's number:
#
# - a line holding only a comment documents the declaration below it (`//` becomes `///`);
# - a comment after a declaration (`int status;  // ...`) documents that declaration (`///<`),
#   unless it speaks to a tool (NOLINT);
# - in a comment, lines indented by two more spaces after an empty comment line are an example,
#   shown as code;
# - the first comment of a file also gets `\file`, so it documents the header (and its macros);
# - the license line (`// SPDX-License-Identifier: ...`) is no documentation and becomes an empty
#   line, so the comment after it is still the file's first;
# - a section divider (`// ---- Devices`) stays a plain comment, so it summarises nothing;
# - a trailing comment on an #include or a closing brace (`}  // namespace Core`) stays plain too;
# - a forward declaration with a trailing comment (`struct TagFilename;  // ...`) is shown as an
#   empty definition, so the comment documents it and not the next declaration; a comment block
#   right above such a declaration speaks of the group and stays plain;
# - a base from detail:: (StreamObject's) is shown as the interface it leads to, so the reference's
#   class diagrams and hierarchy show no detail:: class;
# - a return type `std::enable_if_t<CONDITION, TYPE>` is shown as TYPE (the comment above says
#   what the template accepts), on the first of its lines; its other lines become empty.
function depth_change(text,    i, c, d) {
  d = 0
  for (i = 1; i <= length(text); i++) {
    c = substr(text, i, 1)
    if (c == "<" || c == "(") d++
    else if (c == ">" || c == ")") d--
  }
  return d
}
# Ends a collected enable_if_t: prints its type argument, the rest of its last line, and one empty
# line for each other line it spanned.
function flush_enable_if(    i, c, d, last_comma, closing, type, rest) {
  d = 0
  last_comma = 0
  closing = 0
  for (i = 1; i <= length(enable_text); i++) {
    c = substr(enable_text, i, 1)
    if (c == "<" || c == "(") d++
    else if (c == ">" || c == ")") {
      d--
      if (d == 0) { closing = i; break }
    } else if (c == "," && d == 1) last_comma = i
  }
  type = substr(enable_text, last_comma + 1, closing - last_comma - 1)
  gsub(/^[ \t]+|[ \t]+$/, "", type)
  rest = substr(enable_text, closing + 1)
  print enable_indent type rest
  for (i = 1; i < enable_lines; i++) print ""
  enable_lines = 0
}
# Prints the comment lines held back: as documentation, or as they were when the line after them
# is a commented forward declaration.
function flush_comments(next_line,    i, plain) {
  plain = next_line ~ FORWARD
  for (i = 0; i < held; i++) print (plain ? held_plain[i] : held_doc[i])
  held = 0
}
BEGIN { held = 0; FORWARD = "^[ \t]*(struct|class) [A-Za-z_][A-Za-z_0-9]*;[ \t]+// " }
END { flush_comments("") }
/^\/\/ SPDX-License-Identifier:/ {
  flush_comments($0)
  print ""
  next
}
enable_lines > 0 {
  enable_text = enable_text " " $0
  enable_lines++
  enable_depth += depth_change($0)
  if (enable_depth <= 0) flush_enable_if()
  next
}
/^[ \t]*std::enable_if_t</ {
  flush_comments($0)
  match($0, /^[ \t]*/)
  enable_indent = substr($0, 1, RLENGTH)
  enable_text = substr($0, RLENGTH + 1)
  enable_lines = 1
  enable_depth = depth_change($0)
  if (enable_depth <= 0) flush_enable_if()
  next
}
/^[ \t]*\/\/ ----/ {
  flush_comments($0)
  in_example = 0
  after_blank = 0
  started = 1
  print
  next
}
{
  if (match($0, /^[ \t]*\/\/( |$)/)) {
    indent = substr($0, 1, RLENGTH - ($0 ~ /^[ \t]*\/\/ / ? 3 : 2))
    text = substr($0, length(indent) + 3)
    if (text ~ /^   / && (in_example || (after_blank && text ~ /^   [^ -]/))) {
      in_example = 1
      text = "  " text
    } else {
      in_example = 0
    }
    after_blank = (text == "")
    line = indent "///" text
    if (!started) line = line " \\file"
    started = 1
    held_doc[held] = line
    held_plain[held++] = $0
    next
  }
  flush_comments($0)
  in_example = 0
  after_blank = 0
  if ($0 != "") started = 1
  if ($0 ~ FORWARD) sub(/;/, " {};")
  sub(/ : public detail::[A-Za-z_]+<Interface[^>]*>/, " : public Interface")
  if ($0 !~ /\/\/ NOLINT/ && $0 !~ /^[ \t]*(#[ \t]*include|})/) sub(/[ \t]+\/\/ /, "  ///< ")
  print
}
