--TEST--
Information page: the state of the trace, ring, health and control files for this process, refused ones with the reason, and no "OK" for crash recovery without a health file
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/file_states.inc';
file_states_run([
    ['nothing there yet', [], []],
    ['refused: links', ['health' => 'link', 'trace.jsonl' => 'link', 'control' => 'link'], []],
    ['refused: writable by the group', ['health' => 0620, 'trace.jsonl' => 0660, 'control' => 0660], []],
    ['refused: a directory', ['health' => 'dir'], []],
    ['there and usable', ['trace.jsonl' => 0600, 'control' => 0600], []],
    ['missing: no such directory', [], ['ombrix.health_path' => 'DIR/none/health', 'ombrix.output_path' => 'DIR/none/t.jsonl']],
    ['ring refused', ['RING' => 'link'], ['ombrix.output_mode' => 'shm']],
    ['ring in use', [], ['ombrix.output_mode' => 'both']],
]);
?>
--EXPECT--
nothing there yet:
  Trace File State => not created yet (made by the first trace line)
  Ring File State => not used (output mode file)
  Health File State => in use
  Control File State => not written yet (optional)
  Crash Recovery => 0 crashes, OK
refused: links:
  Trace File State => refused: a symbolic link
  Ring File State => not used (output mode file)
  Health File State => refused: a symbolic link
  Control File State => refused: a symbolic link
  Crash Recovery => OFF: no health file, crashes are not counted
refused: writable by the group:
  Trace File State => refused: writable by group or others
  Ring File State => not used (output mode file)
  Health File State => refused: writable by group or others
  Control File State => refused: writable by group or others
  Crash Recovery => OFF: no health file, crashes are not counted
refused: a directory:
  Trace File State => not created yet (made by the first trace line)
  Ring File State => not used (output mode file)
  Health File State => refused: not a regular file
  Control File State => not written yet (optional)
  Crash Recovery => OFF: no health file, crashes are not counted
there and usable:
  Trace File State => there, not opened yet (opened by the first trace line)
  Ring File State => not used (output mode file)
  Health File State => in use
  Control File State => there, mapped when a request needs it
  Crash Recovery => 0 crashes, OK
missing: no such directory:
  Trace File State => missing: its directory does not exist
  Ring File State => not used (output mode file)
  Health File State => missing: its directory does not exist
  Control File State => not written yet (optional)
  Crash Recovery => OFF: no health file, crashes are not counted
ring refused:
  Trace File State => not used (output mode shm)
  Ring File State => refused: a symbolic link
  Health File State => in use
  Control File State => not written yet (optional)
  Crash Recovery => 0 crashes, OK
ring in use:
  Trace File State => not created yet (made by the first trace line)
  Ring File State => in use
  Health File State => in use
  Control File State => not written yet (optional)
  Crash Recovery => 0 crashes, OK
