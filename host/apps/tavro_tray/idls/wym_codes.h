#ifndef WYM_CODES_H
#define WYM_CODES_H

/* The values that give a frame its meaning, shared by the SDK and the tray
 * plug-in: frame types (header byte 1), command codes (header svr_code),
 * resource type numbers, the tray's registration values and the
 * terminal's USB ids. */

/* The terminal's USB vendor and product ids: the SDK's USB engine and the
 * tray's proxy context carry them. */
#define TAVRO_USB_VID 0x1209
#define TAVRO_USB_PID 0x7a01

/* Frame types. 0 to 10 carry the names of the schema's act_item TYPE enum. */
#define WYM_TYPE_UNKNOWN 0  /* never valid: the encoders refuse it */
#define WYM_TYPE_REQ     1  /* request */
#define WYM_TYPE_RSP     2  /* response: req_id echoed, status in flags */
#define WYM_TYPE_P2P     3  /* peer notice */
#define WYM_TYPE_MUL     4  /* named only; never sent */
#define WYM_TYPE_S2S     5  /* named only; never sent */
#define WYM_TYPE_F2F     9  /* named only; never sent */
#define WYM_TYPE_S2P     10 /* named only; never sent */
#define WYM_TYPE_S2B     11 /* broadcast notice */
#define WYM_TYPE_STREAM  15 /* stream data of a pending request (pen events) */

/* Command codes. The SDK's request records carry the low 16 bits as their
 * request type. */
#define WYM_CMD_INFORMATION                0x02F12001u /* information -> information */
#define WYM_CMD_STATUS                     0x02F12002u /* status -> status */
#define WYM_CMD_LOGIN                      0x02F12003u /* login -> login */
#define WYM_CMD_LOGOUT                     0x02F12004u /* logout -> status only */
#define WYM_CMD_EVALUATE                   0x02F12010u /* evaluate -> evaluate */
#define WYM_CMD_MESSAGER                   0x02F12018u /* messager -> status only */
#define WYM_CMD_SIGN                       0x02F12020u /* sign -> STREAM sign_evnet..., sign */
#define WYM_CMD_INPUT                      0x02F12028u /* input -> input */
/* Request type of the SDK's advertisement record only; on the wire it is
 * always WYM_CMD_ADVERTISEMENT_GET or WYM_CMD_ADVERTISEMENT_SET. */
#define WYM_CMD_ADVERTISEMENT              0x02F12040u
#define WYM_CMD_ADVERTISEMENT_GET          0x02F12041u /* advertisement_get -> advertisement_get */
#define WYM_CMD_ADVERTISEMENT_SET          0x02F12042u /* advertisement_set -> status only */
#define WYM_CMD_RESOURCE_SEARCH            0x02F12051u /* resource_search -> resource_search */
#define WYM_CMD_RESOURCE_ADD               0x02F12052u /* resource_add -> resource_add */
#define WYM_CMD_RESOURCE_DEL               0x02F12053u /* resource_del -> status only */
#define WYM_CMD_RESOURCE_GET               0x02F12054u /* resource_get -> resource_get */
#define WYM_CMD_ACT_REGISTER               0x0F999999u /* act_register -> act_register (tray) */
#define WYM_CMD_SWITCH_CONNECTION          0x08800001u /* switch_connection -> switch_connection (tray) */
#define WYM_CMD_RESTART_PERIPHERAL_DEVICES 0x08800002u /* restart_peripheral_devices -> same (tray) */
#define WYM_CMD_SCREEN_CAPTURE             0x080F0011u /* screen_capture -> screen_capture (tray) */
#define WYM_CMD_SYSTEM_DATETIME            0x080F0007u /* system_datetime -> system_datetime (tray) */
/* The tray's cancel of the terminal's running task: request_cancel with
 * req_id, act_code and svr_id, header flags WYM_FLAG_CANCEL; status only. */
#define WYM_CMD_TASK_CANCEL                0x01020001u
/* The SDK engines' cancel of a pending request: request_cancel with req_id
 * and act_code of the cancelled request, a new header req_id; no answer. */
#define WYM_CMD_REQUEST_CANCEL             0x01020000u
/* Notices from the terminal (frame type 3 or 11). */
#define WYM_CMD_TASK_NOTIFY                0x02F1FFFFu /* body task_notify: the running task */
#define WYM_CMD_BROADCAST_1001             0x08801001u /* subscribed to, never read */
#define WYM_CMD_BROADCAST_1002             0x08801002u /* subscribed to, never read */
/* Proxy service control commands with raw bodies (no message). */
#define WYM_CMD_PROXY_ENUM                 0x00110011u /* no body -> the served devices */
#define WYM_CMD_PROXY_OPEN                 0x00110012u /* device text -> remote device id */
/* What a service relays from an SDK client: the SDK's task commands and its
 * own cancel. The tray's commands come from the tray side alone. */
#define WYM_CMD_FROM_SDK(code)                                                \
    (((code) >= WYM_CMD_INFORMATION && (code) <= WYM_CMD_RESOURCE_GET) || \
     (code) == WYM_CMD_REQUEST_CANCEL)

/* Header flags of the tray's task cancel. */
#define WYM_FLAG_CANCEL 0x80000000u

/* Resource type numbers: resource_type of searches, additions and resource
 * change notices, type of resource items, and the type under which a byte
 * field is looked up or stored as a resource. */
#define WYM_RESOURCE_ALL                0  /* searches only: every type */
#define WYM_RESOURCE_AD                 1  /* advertisement_set resource_id */
#define WYM_RESOURCE_SIGN_READER        2  /* sign read_file_data */
#define WYM_RESOURCE_SIGN_BACKGROUND    3  /* sign background */
#define WYM_RESOURCE_MESSAGE_READER     4  /* messager data */
#define WYM_RESOURCE_MESSAGE_BACKGROUND 5  /* messager background */
#define WYM_RESOURCE_EVALUATE_STYLE     6  /* evaluate style_data */
#define WYM_RESOURCE_USER_AD            7  /* login style_data */
#define WYM_RESOURCE_USER_HEAD          8  /* login user_head_photo */
#define WYM_RESOURCE_INPUT_DATA         9  /* input data */
#define WYM_RESOURCE_INPUT_BACKGROUND   10 /* input background */

/* The tray plug-in's registration with a terminal (act_register, header
 * flags 0); pid is the tray service's process id, every other field unset. */
#define WYM_REGISTER_NAME     "TavroTray"
#define WYM_REGISTER_GROUP_ID 35216u /* 0x8990 */
#define WYM_REGISTER_RANGE    0xF0212000u
/* The broadcast codes subscribed to, in the order they are sent:
 *   static const uint32_t codes[WYM_REGISTER_BROADCAST_COUNT] = WYM_REGISTER_BROADCAST; */
#define WYM_REGISTER_BROADCAST_COUNT 3
#define WYM_REGISTER_BROADCAST \
    { WYM_CMD_BROADCAST_1002, WYM_CMD_BROADCAST_1001, WYM_CMD_TASK_NOTIFY }

#endif
