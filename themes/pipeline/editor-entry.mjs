// The CodeMirror pieces the live editor page imports, as one module so that
// every part shares one copy of @codemirror/state.
export {
  EditorView, keymap, lineNumbers, highlightActiveLineGutter, highlightActiveLine, drawSelection,
  Decoration, WidgetType, ViewPlugin,
} from "@codemirror/view";
export { EditorState, StateField, StateEffect, RangeSetBuilder, Transaction, ChangeSet, Compartment } from "@codemirror/state";
export { history, historyKeymap, defaultKeymap, indentWithTab } from "@codemirror/commands";
export { markdown } from "@codemirror/lang-markdown";
export { syntaxHighlighting, defaultHighlightStyle, indentOnInput, bracketMatching } from "@codemirror/language";
export { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
export { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
// The live document, the twin of the server's (decode, checkout, local
// splices, marks, merge, encode).
export { LiveDoc, TextLog as CrdtTextLog } from "./crdt.mjs";
// The session with the server's sequencer (rebasing what is unconfirmed), and the
// conversions between the editor's UTF-16 offsets and the wire's scalars.
export { CollabClient, changesToSplices, splicesToChanges, scalarsIn, utf16At } from "./live-collab.mjs";
