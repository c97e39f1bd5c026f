--TEST--
Userland functions: names, parameters and return types as reflection reports them
--EXTENSIONS--
ombrix
--FILE--
<?php
$names = (new ReflectionExtension('ombrix'))->getFunctions();
echo implode(' ', array_keys($names)), "\n";
foreach (['ombrix_mark', 'ombrix_is_tracing', 'ombrix_request_id', 'ombrix_trace_id', 'ombrix_span_id',
          'ombrix_traceparent', 'ombrix_ring_stats',
          'ombrix_health_status', 'ombrix_health_reset', 'ombrix_profile_stats',
          'ombrix_control_status'] as $name) {
    $f = new ReflectionFunction($name);
    echo $f;
    printf("returns by reference: %s, tentative: %s, required: %d\n",
           var_export($f->returnsReference(), true),
           var_export($f->hasTentativeReturnType(), true), $f->getNumberOfRequiredParameters());
    foreach ($f->getParameters() as $p) {
        printf("  %s: type %s, nullable %s, by reference %s, optional %s\n", $p->getName(),
               $p->getType(), var_export($p->allowsNull(), true),
               var_export($p->isPassedByReference(), true), var_export($p->isOptional(), true));
    }
}
--EXPECT--
ombrix_mark ombrix_is_tracing ombrix_request_id ombrix_trace_id ombrix_span_id ombrix_traceparent ombrix_ring_stats ombrix_health_status ombrix_health_reset ombrix_profile_stats ombrix_control_status
Function [ <internal:ombrix> function ombrix_mark ] {

  - Parameters [1] {
    Parameter #0 [ <required> string $name ]
  }
  - Return [ null ]
}
returns by reference: false, tentative: false, required: 1
  name: type string, nullable false, by reference false, optional false
Function [ <internal:ombrix> function ombrix_is_tracing ] {

  - Parameters [0] {
  }
  - Return [ bool ]
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_request_id ] {

  - Parameters [0] {
  }
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_trace_id ] {

  - Parameters [0] {
  }
  - Return [ string ]
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_span_id ] {

  - Parameters [0] {
  }
  - Return [ string ]
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_traceparent ] {

  - Parameters [0] {
  }
  - Return [ string ]
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_ring_stats ] {

  - Parameters [0] {
  }
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_health_status ] {

  - Parameters [0] {
  }
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_health_reset ] {

  - Parameters [0] {
  }
  - Return [ null ]
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_profile_stats ] {

  - Parameters [0] {
  }
}
returns by reference: false, tentative: false, required: 0
Function [ <internal:ombrix> function ombrix_control_status ] {

  - Parameters [0] {
  }
}
returns by reference: false, tentative: false, required: 0
