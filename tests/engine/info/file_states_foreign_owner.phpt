--TEST--
Information page: health and trace files made by another user first are shown refused, with their owner
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
if (posix_geteuid() !== 0) die('skip needs root to give a file to another user');
?>
--FILE--
<?php
require __DIR__ . '/file_states.inc';
// A command-line run as www-data (uid 33) made them first, say.
file_states_run([['refused: another owner', ['health' => 'uid', 'trace.jsonl' => 'uid'], []]]);
?>
--EXPECT--
refused: another owner:
  Trace File State => refused: owned by uid 33
  Ring File State => not used (output mode file)
  Health File State => refused: owned by uid 33
  Control File State => not written yet (optional)
  Crash Recovery => OFF: no health file, crashes are not counted
