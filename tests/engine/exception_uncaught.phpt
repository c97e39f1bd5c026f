--TEST--
An uncaught exception is the line's "exception": class, message cut at 1 KiB, place, three of its previous exceptions, twenty frames; found behind a destructor's own exceptions and in a shutdown function; output and memory_get_usage() as without the extension, user methods never called
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';

// Every script ends by printing memory_get_usage() from its first shutdown
// function, so that the run without the extension checks both the output
// and the request's memory.
$prologue = 'register_shutdown_function(function () { echo "\nmemory=", memory_get_usage(), "\n"; });' . "\n";
$cases = [
    'none thrown' => 'echo "quiet";',
    'caught only' => 'try { throw new LogicException("handled"); } catch (LogicException $e) { echo "caught"; }',
    'four previous, three kept' => '
        function chain() {
            $e = new Exception("p4");
            foreach (["p3", "p2", "p1"] as $m) { $e = new LogicException($m, 0, $e); }
            throw new RuntimeException("outer", 7, $e);
        }
        class Svc { function run() { chain(); } static function go() { (new Svc)->run(); } }
        Svc::go();',
    'deep stack' => '
        function down($n) { if ($n === 0) { throw new DomainException("deep"); } down($n - 1); }
        down(30);',
    'huge message' => '
        throw new Exception("\xff" . str_repeat("a", 1022) . "\u{e9}" . str_repeat("\xff", 1 << 20));',
    'an Error' => '
        function typed(int $x) { return $x; }
        typed("not a number");',
    'user class overriding everything' => '
        $GLOBALS["calls"] = 0;
        class Sneaky extends Exception {
            public function __construct() { parent::__construct("real message"); unset($this->message); }
            public function __toString(): string { $GLOBALS["calls"]++; return "sneaky"; }
            public function __get($n) { $GLOBALS["calls"]++; return "got $n"; }
        }
        register_shutdown_function(function () { echo "calls=", $GLOBALS["calls"]; });
        throw new Sneaky();',
    'behind a destructor\'s own exceptions' => '
        class Noisy { function __destruct() {
            for ($i = 0; $i < 5; $i++) { try { throw new LogicException("in destructor $i"); } catch (LogicException $e) {} }
        } }
        function work() { $n = new Noisy; throw new UnexpectedValueException("propagating"); }
        work();',
    'thrown by a destructor' => '
        class Bad { function __destruct() { throw new OverflowException("from destructor"); } }
        function make() { $b = new Bad; unset($b); }
        make();',
    'in a shutdown function' => '
        register_shutdown_function(function () { throw new UnderflowException("at shutdown"); });
        echo "main done";',
    'exit() in a finally: nothing uncaught' => '
        try { throw new LogicException("in flight"); } finally { echo "leaving"; exit(3); }',
    'the first uncaught kept' => '
        register_shutdown_function(function () { throw new UnderflowException("second"); });
        throw new RangeException("first");',
];

foreach ($cases as $name => $body) {
    $script = ombrix_tmp('.php');
    file_put_contents($script, "<?php\n" . $prologue . $body);
    $opts = ['script' => $script, 'ini' => ['display_errors' => 'stdout']];
    $with = ombrix_run('', $opts);
    $without = ombrix_run('', $opts + ['no_ext' => true]);
    unlink($script);
    $same = $with['out'] === $without['out'] && $with['err'] === $without['err'] ? 'same' : "DIFFERENT:\n{$with['out']}\n---\n{$without['out']}";
    echo "== $name: output and memory $same\n";
    $line = ombrix_one_line($with);
    if (!array_key_exists('exception', $line)) {
        echo "no exception; errors: ", count($line['errors'] ?? []), "\n";
        continue;
    }
    $x = $line['exception'];
    $file = $x['file'] === $script ? 'SCRIPT' : $x['file'];
    printf("%s %s at %s:%d, %d bytes of message, %s\n", $x['kind'], $x['class'], $file, $x['line'],
           strlen($x['msg']), preg_match('//u', $x['msg']) === 1 ? 'UTF-8' : 'not UTF-8');
    // (A byte that is no UTF-8 reads back as U+FFFD.)
    if (strlen($x['msg']) <= 300) {
        echo "  message: {$x['msg']}\n";
    } else {
        echo "  message: ", bin2hex(substr($x['msg'], 0, 4)), "...", bin2hex(substr($x['msg'], -4)), "\n";
    }
    foreach ($x['previous'] ?? [] as $p) {
        echo "  previous {$p['class']}: {$p['msg']}\n";
    }
    $frames = $x['frames'] ?? [];
    echo "  ", count($frames), " frames:";
    foreach (array_slice($frames, 0, 3) as $f) {
        // PHP 8.4 names a closure by its place: {closure:FILE:LINE}.
        echo " ", preg_replace('/^\{closure:.*\}$/', '{closure}', $f['fn']), "@", $f['f'] === $script ? 'SCRIPT' : $f['f'], ":", $f['l'];
    }
    echo "\n";
    // The error entry of the same exception says E_ERROR.
    $fatal = array_values(array_filter($line['errors'], fn ($e) => str_starts_with($e['msg'], 'Uncaught')));
    echo "  error entries for it: ", implode(',', array_map(fn ($e) => $e['type'], $fatal)), "\n";
}
?>
--EXPECTF--
== none thrown: output and memory same
no exception; errors: 0
== caught only: output and memory same
no exception; errors: 0
== four previous, three kept: output and memory same
uncaught RuntimeException at SCRIPT:7, 5 bytes of message, UTF-8
  message: outer
  previous LogicException: p1
  previous LogicException: p2
  previous LogicException: p3
  3 frames: chain@SCRIPT:9 Svc->run@SCRIPT:9 Svc::go@SCRIPT:10
  error entries for it: E_ERROR
== deep stack: output and memory same
uncaught DomainException at SCRIPT:4, 4 bytes of message, UTF-8
  message: deep
  20 frames: down@SCRIPT:4 down@SCRIPT:4 down@SCRIPT:4
  error entries for it: E_ERROR
== huge message: output and memory same
uncaught Exception at SCRIPT:4, 1025 bytes of message, UTF-8
  message: efbfbd61...61616161
  0 frames:
  error entries for it: E_ERROR
== an Error: output and memory same
uncaught TypeError at SCRIPT:4, %d bytes of message, UTF-8
  message: typed(): Argument #1 ($x) must be of type int, string given, called in %s on line 5
  1 frames: typed@SCRIPT:5
  error entries for it: E_ERROR
== user class overriding everything: output and memory same
uncaught Sneaky at SCRIPT:11, 0 bytes of message, UTF-8
  message: 
  0 frames:
  error entries for it: E_ERROR
== behind a destructor's own exceptions: output and memory same
uncaught UnexpectedValueException at SCRIPT:7, 11 bytes of message, UTF-8
  message: propagating
  1 frames: work@SCRIPT:8
  error entries for it: E_ERROR
== thrown by a destructor: output and memory same
uncaught OverflowException at SCRIPT:4, 15 bytes of message, UTF-8
  message: from destructor
  2 frames: Bad->__destruct@SCRIPT:5 make@SCRIPT:6
  error entries for it: E_ERROR
== in a shutdown function: output and memory same
uncaught UnderflowException at SCRIPT:4, 11 bytes of message, UTF-8
  message: at shutdown
  1 frames: {closure}@-:0
  error entries for it: E_ERROR
== exit() in a finally: nothing uncaught: output and memory same
no exception; errors: 0
== the first uncaught kept: output and memory same
uncaught RangeException at SCRIPT:5, 5 bytes of message, UTF-8
  message: first
  0 frames:
  error entries for it: E_ERROR,E_ERROR
