/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: b2c88dc93d998500c54d7bd48d03a36f423aea87 */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_mark, 0, 1, IS_NULL, 1)
	ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_is_tracing, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_ombrix_request_id, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_trace_id, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_ombrix_span_id arginfo_ombrix_trace_id

#define arginfo_ombrix_traceparent arginfo_ombrix_trace_id

#define arginfo_ombrix_ring_stats arginfo_ombrix_request_id

#define arginfo_ombrix_health_status arginfo_ombrix_request_id

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_health_reset, 0, 0, IS_NULL, 1)
ZEND_END_ARG_INFO()

#define arginfo_ombrix_profile_stats arginfo_ombrix_request_id

#define arginfo_ombrix_control_status arginfo_ombrix_request_id


ZEND_FUNCTION(ombrix_mark);
ZEND_FUNCTION(ombrix_is_tracing);
ZEND_FUNCTION(ombrix_request_id);
ZEND_FUNCTION(ombrix_trace_id);
ZEND_FUNCTION(ombrix_span_id);
ZEND_FUNCTION(ombrix_traceparent);
ZEND_FUNCTION(ombrix_ring_stats);
ZEND_FUNCTION(ombrix_health_status);
ZEND_FUNCTION(ombrix_health_reset);
ZEND_FUNCTION(ombrix_profile_stats);
ZEND_FUNCTION(ombrix_control_status);


static const zend_function_entry ext_functions[] = {
	ZEND_FE(ombrix_mark, arginfo_ombrix_mark)
	ZEND_FE(ombrix_is_tracing, arginfo_ombrix_is_tracing)
	ZEND_FE(ombrix_request_id, arginfo_ombrix_request_id)
	ZEND_FE(ombrix_trace_id, arginfo_ombrix_trace_id)
	ZEND_FE(ombrix_span_id, arginfo_ombrix_span_id)
	ZEND_FE(ombrix_traceparent, arginfo_ombrix_traceparent)
	ZEND_FE(ombrix_ring_stats, arginfo_ombrix_ring_stats)
	ZEND_FE(ombrix_health_status, arginfo_ombrix_health_status)
	ZEND_FE(ombrix_health_reset, arginfo_ombrix_health_reset)
	ZEND_FE(ombrix_profile_stats, arginfo_ombrix_profile_stats)
	ZEND_FE(ombrix_control_status, arginfo_ombrix_control_status)
	ZEND_FE_END
};
