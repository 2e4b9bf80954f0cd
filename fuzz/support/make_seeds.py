#!/usr/bin/env python3
# Writes the seed corpora of the fuzz targets (fuzz/<target>/corpus/). Run from anywhere; existing seeds of
# the same names are replaced, other files are left alone. The inputs of the targets that read their data
# with FuzzedDataProvider are laid out as it reads them: strings from the front (a backslash and another byte
# end one), integers and booleans from the back.
import os, struct
base=os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
def write(target, name, data):
    d=os.path.join(base,target,'corpus'); os.makedirs(d,exist_ok=True)
    if isinstance(data,str): data=data.encode('latin-1')
    open(os.path.join(d,name),'wb').write(data)

# ---- http1
H='Host: 127.0.0.1:63368\r\n'
J='Content-Type: application/json\r\n'
def post(path, body, extra=''):
    return f'POST {path} HTTP/1.1\r\n{H}{J}{extra}Content-Length: {len(body.encode("latin-1"))}\r\n\r\n{body}'
req_body='{"id":"t1","url":"https://files.vestrel.com/a.bin","body":"{}","path":"~/a.bin","action":1}'
h1 = {
 'echo': f'GET /echo HTTP/1.1\r\n{H}\r\n',
 'echo-http10': 'GET /echo HTTP/1.0\r\n\r\n',
 'head-echo': f'HEAD /echo HTTP/1.1\r\n{H}\r\n',
 'absolute-target': 'GET http://localhost:63368/echo?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n',
 'progress': post('/progress','{"id":"t1"}'),
 'progress-415': f'POST /progress HTTP/1.1\r\n{H}Content-Type: text/plain\r\nContent-Length: 11\r\n\r\n{{"id":"t1"}}',
 'progress-400': post('/progress','{"id":"t1",!}'),
 'progress-422': post('/progress','{"id":1}'),
 'progress-chunked': f'POST /progress HTTP/1.1\r\n{H}{J}Transfer-Encoding: chunked\r\n\r\n5\r\n{{"id"\r\n6\r\n:"t1"}}\r\n0\r\n\r\n',
 'progress-continue': post('/progress','{"id":"t1"}', 'Expect: 100-continue\r\n'),
 'request-401': post('/request', req_body, 'Origin: https://editor.vestrel.com\r\n'),
 'request-origin-refused': post('/request', req_body, 'Origin: https://evil.example\r\n'),
 'request-422': post('/request', '{"id":"t1","url":"u","body":"b","path":"p","action":300}'),
 'preflight': f'OPTIONS /request HTTP/1.1\r\n{H}Origin: https://editor.vestrel.com\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n\r\n',
 'host-refused': 'GET /echo HTTP/1.1\r\nHost: rebind.example:63368\r\n\r\n',
 'two-hosts': 'GET /echo HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n',
 'not-found-and-405': f'GET /nowhere HTTP/1.1\r\n{H}\r\nPUT /echo HTTP/1.1\r\n{H}Content-Length: 0\r\n\r\n',
 'pipelined': f'GET /echo HTTP/1.1\r\n{H}\r\n' + post('/progress','{"id":"a"}') + f'GET /echo HTTP/1.1\r\n{H}Connection: close\r\n\r\n',
 'too-large': f'POST /progress HTTP/1.1\r\n{H}{J}Content-Length: 3000000\r\n\r\n{{',
 'bad-request-line': 'GET /echo HTTP/1.1 extra\r\n\r\n',
}
for k,v in h1.items(): write('http1', k, v)

# ---- http2 (bytes after the preface)
def frame(t, flags, stream, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([t, flags]) + struct.pack('>I', stream) + payload
def lit(name, value):
    name=name.encode(); value=value.encode()
    assert len(name)<127 and len(value)<127
    return b'\x00' + bytes([len(name)]) + name + bytes([len(value)]) + value
SETTINGS=frame(4,0,0)
SETTINGS_ACK=frame(4,1,0)
def headers(stream, fields, end_stream=True, flags_extra=0):
    return frame(1, 4 | (1 if end_stream else 0) | flags_extra, stream, b''.join(fields))
GET=b'\x82'; POST=b'\x83'; HTTP=b'\x86'
auth=lit(':authority','localhost:63368')
h2 = {
 'echo': SETTINGS + headers(1,[GET,HTTP,lit(':path','/echo'),auth]),
 'echo-ack': SETTINGS + SETTINGS_ACK + headers(1,[GET,HTTP,lit(':path','/echo'),auth]) + headers(3,[b'\x82', b'\x86', lit(':path','/echo'), lit('host','127.0.0.1')]),
 'progress': SETTINGS + headers(1,[POST,HTTP,lit(':path','/progress'),auth,lit('content-type','application/json')], end_stream=False) + frame(0,1,1,b'{"id":"t1"}'),
 'progress-split-data': SETTINGS + headers(1,[POST,HTTP,lit(':path','/progress'),auth,lit('content-type','application/json'),lit('content-length','11')], end_stream=False) + frame(0,0,1,b'{"id"') + frame(0,1,1,b':"t1"}'),
 'request-401': SETTINGS + headers(1,[POST,HTTP,lit(':path','/request'),auth,lit('content-type','application/json'),lit('origin','https://editor.vestrel.com')], end_stream=False) + frame(0,1,1,req_body.encode()),
 'request-origin-refused': SETTINGS + headers(1,[POST,HTTP,lit(':path','/request'),auth,lit('origin','null')], end_stream=False) + frame(0,1,1,b'{}'),
 'preflight': SETTINGS + headers(1,[lit(':method','OPTIONS'),HTTP,lit(':path','/request'),auth,lit('origin','https://partner.vestrel.dev')]),
 'host-mismatch': SETTINGS + headers(1,[GET,HTTP,lit(':path','/echo'),auth,lit('host','localhost:1')]),
 'continuation': SETTINGS + frame(1,1,1,GET+HTTP) + frame(9,4,1,lit(':path','/echo')+auth),
 'padded-priority': SETTINGS + frame(1, 4|1|8|0x20, 1, bytes([3]) + b'\x00\x00\x00\x00\x10' + GET+HTTP+lit(':path','/echo')+auth + b'\x00\x00\x00'),
 'reset-mid-body': SETTINGS + headers(1,[POST,HTTP,lit(':path','/progress'),auth,lit('content-type','application/json')], end_stream=False) + frame(0,0,1,b'{"id"') + frame(3,0,1,b'\x00\x00\x00\x08'),
 'ping-window-goaway': SETTINGS + frame(6,0,0,b'12345678') + frame(8,0,0,b'\x00\x01\x00\x00') + headers(1,[GET,HTTP,lit(':path','/echo'),auth]) + frame(7,0,0,b'\x00\x00\x00\x01\x00\x00\x00\x00'),
 'indexed-authority': SETTINGS + headers(1,[GET,HTTP,lit(':path','/echo'), b'\x41\x09localhost']) + headers(3,[GET,HTTP,lit(':path','/echo'), b'\xbe']),
 'too-large': SETTINGS + headers(1,[POST,HTTP,lit(':path','/progress'),auth,lit('content-length','3000000')], end_stream=False),
 'not-found': SETTINGS + headers(1,[GET,HTTP,lit(':path','/nowhere'),auth]) + headers(3,[lit(':method','DELETE'),HTTP,lit(':path','/echo'),auth]),
}
for k,v in h2.items(): write('http2', k, v)

# ---- json bodies
js = {
 'request': req_body,
 'request-upload': '{"id":"u","url":"https://s3.example/b","body":"{\\"key\\":\\"k\\"}","path":"/tmp/f.txt","action":2}',
 'progress': '{"id":"t1"}',
 'escapes': '{"i\\u0064":"\\ud83d\\ude00\\n\\"\\\\","url":"","body":"","path":"","action":-128}',
 'unknown-nested': '{"x":[{"id":[1,{"y":null}]},true],"id":"a","url":"b","body":"c","path":"d","action":127}',
 'duplicate': '{"id":"a","id":"b"}',
 'out-of-range': '{"id":"a","url":"b","body":"c","path":"d","action":128}',
 'double': '{"id":"a","url":"b","body":"c","path":"d","action":1.0}',
 'lone-surrogate': '{"id":"\\ud800"}',
 'bad-utf8': b'{"id":"\xff"}',
 'trailing': '{"id":"a"} x',
 'deep': '{"x":' + '['*130 + ']'*130 + ',"id":"a"}',
 'not-object': '["id"]',
 'whitespace-lines': '\n\n  {\n "id" : "a" ,\n "url": 5 }',
}
for k,v in js.items(): write('json_body', k, v)

# ---- presigned
ps = {
 'fields': '{"key":"uploads/a.txt","AWSAccessKeyId":"AKIA","x-amz-security-token":"tok","policy":"eyJ9","signature":"c2ln"}',
 'comments-trailing': '// fields\n{"key":"k", /* inline */ "policy":"p",}',
 'repeated': '{"key":"a","key":"b"}',
 'kinds': '{"key":5,"policy":true,"signature":null,"AWSAccessKeyId":{"a":[1]},"x-amz-security-token":"\\"q\\""}',
 'escapes': '{"key":"a\\\\b\\u00e9\\n"}',
 'not-object': '[1,2]',
 'syntax': '{"key":\n  "a" "b"}',
 'empty': '',
}
for k,v in ps.items(): write('presigned', k, v)

# ---- FuzzedDataProvider inputs: strings from the front, integers and booleans from the back
class FDP:
    def __init__(s): s.front=b''; s.back=[]
    def string(s, text):
        if isinstance(text,str): text=text.encode('latin-1')
        s.front += text.replace(b'\\', b'\\\\') + b'\\x'
    def integral(s, value, range_):
        n=0
        while n < 8 and (range_ >> (8*n)) > 0: n+=1
        s.back.extend(value.to_bytes(n,'big'))
    def boolean(s, b): s.integral(1 if b else 0, 255)
    def rest(s, text):
        if isinstance(text,str): text=text.encode('latin-1')
        s.front += text
    def data(s): return s.front + bytes(reversed(s.back))

def proxy_seed(address, no_proxy, *hosts):
    f=FDP(); f.string(address); f.string(no_proxy)
    for h in hosts: f.string(h)
    return f.data()
px = {
 'plain': proxy_seed('http://proxy.example:3128', 'localhost,127.0.0.1,.example.com', 'www.example.com', 'vestrel.com'),
 'credentials': proxy_seed('https://us%40er:p%3Ass@proxy.example', '10.0.0.0/8, ::1 ,*', '10.1.2.3', '[::1]', 'files.vestrel.dev'),
 'no-scheme': proxy_seed('proxy.example:8080', '*.example.com,example.org', 'a.example.com', 'example.org', 'xexample.org'),
 'socks': proxy_seed('socks5://proxy:1080', '', 'host'),
 'settings-text': proxy_seed('http=proxy:80;https=https://secure:443', '192.168.0.0/16,fe80::/10', '192.168.1.1', '[fe80::1]'),
}
for k,v in px.items(): write('proxy', k, v)

def tunnel_seed(reply, sizes=(), port=3128, ua=None, creds=None):
    f=FDP()
    f.integral(port, 0xffff)
    f.boolean(ua is not None)
    if ua is not None: f.string(ua)
    f.boolean(creds is not None)
    if creds is not None: f.string(creds)
    f.integral(len(sizes), 8)
    for s in sizes: f.integral(s-1, 8999)
    f.rest(reply)
    return f.data()
tn = {
 'open': tunnel_seed('HTTP/1.1 200 Connection established\r\n\r\n'),
 'open-split': tunnel_seed('HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n', sizes=(12, 3, 1, 20)),
 'short-first-read': tunnel_seed('HTTP/1.1 200 OK\r\n\r\n', sizes=(5,)),
 'auth': tunnel_seed('HTTP/1.1 407 Proxy Authentication Required\r\n\r\n', ua='tessamoor', creds='Basic dTpw'),
 'forbidden': tunnel_seed('HTTP/1.1 403 Forbidden\r\n\r\n'),
 'eof': tunnel_seed('HTTP/1.1 200 OK\r\n'),
 'too-long': tunnel_seed('HTTP/1.1 200 OK\r\n' + 'X-Pad: ' + 'a'*8200 + '\r\n\r\n', sizes=(4096, 4096)),
}
for k,v in tn.items(): write('tunnel', k, v)

def multipart_seed(parts):
    f=FDP()
    f.integral(len(parts), 6)
    for p in parts:
        name, value, kind, cuts, file_name, mime = p
        f.string(name); f.string(value); f.integral(kind, 3)
        if kind >= 2:
            left=len(value)
            for c in cuts:
                f.integral(c, left); left -= c
        f.boolean(file_name is not None)
        if file_name is not None: f.string(file_name)
        f.boolean(mime is not None)
        if mime is not None: f.string(mime)
    return f.data()
mp = {
 'upload-form': multipart_seed([('key','uploads/a.txt',0,(),None,None),('policy','eyJ9',0,(),None,None),('file','hello world',2,(5,0,6),'a.txt','text/plain')]),
 'escaped-names': multipart_seed([('na me"/%','v',1,(),'q"uo\\te.bin','application/octet-stream'),('\xc3\xa9','',0,(),'',None)]),
 'unsized-stream': multipart_seed([('file','abcdef',3,(3,3),'b.bin',None)]),
 'bad-mime': multipart_seed([('x','y',0,(),None,'not a type')]),
 'empty': multipart_seed([]),
}
for k,v in mp.items(): write('multipart', k, v)
