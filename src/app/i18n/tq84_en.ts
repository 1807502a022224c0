<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>Catalogue</name>
    <message>
        <source>通道%1的偏移值无效</source>
        <translation>Channel %1: the offset is not valid</translation>
    </message>
    <message>
        <source>未知的命令: %1</source>
        <translation>Unknown command: %1</translation>
    </message>
    <message>
        <source>请先选择<byte value="xd"/>
</source>
        <translation>Choose a value first<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>站地址必须是0到255的整数</source>
        <translation>The station address must be a whole number from 0 to 255</translation>
    </message>
    <message>
        <source>设置的站地址必须是0到65535的整数</source>
        <translation>The station address to set must be a whole number from 0 to 65535</translation>
    </message>
</context>
<context>
    <name>Decoder</name>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>TQ84 热电阻变送器 调试软件 </source>
        <translation>TQ84 RTD Transmitter Setup Tool </translation>
    </message>
    <message>
        <source>TQ84 调试软件</source>
        <translation>TQ84 Setup Tool</translation>
    </message>
    <message>
        <source>通迅口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>不支持43000</source>
        <translation>43000 not supported</translation>
    </message>
    <message>
        <source>PC端停止位不支持1.5位</source>
        <translation>The PC side has no 1.5 stop bits</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>PARITY</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>请先关闭串口</source>
        <translation>Close the port first</translation>
    </message>
    <message>
        <source>自动查找</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>站地址</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>需要配置的设备的站地址，广播请用0</source>
        <translation>Station address of the device to set up; 0 to broadcast</translation>
    </message>
    <message>
        <source>重启模块</source>
        <translation>Restart</translation>
    </message>
    <message>
        <source>实时温度(℃)</source>
        <translation>Temperature (℃)</translation>
    </message>
    <message>
        <source>读取CH1</source>
        <translation>Read CH1</translation>
    </message>
    <message>
        <source>读取CH2</source>
        <translation>Read CH2</translation>
    </message>
    <message>
        <source>读取CH3</source>
        <translation>Read CH3</translation>
    </message>
    <message>
        <source>读取CH4</source>
        <translation>Read CH4</translation>
    </message>
    <message>
        <source>读取CH5</source>
        <translation>Read CH5</translation>
    </message>
    <message>
        <source>读取CH6</source>
        <translation>Read CH6</translation>
    </message>
    <message>
        <source>读取CH7</source>
        <translation>Read CH7</translation>
    </message>
    <message>
        <source>读取CH8</source>
        <translation>Read CH8</translation>
    </message>
    <message>
        <source>读取所有</source>
        <translation>Read all</translation>
    </message>
    <message>
        <source>偏移值设置</source>
        <translation>Offsets</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>设置范围为(-12.8~12.7)</source>
        <translation>Range -12.8 to 12.7</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>设置所有</source>
        <translation>Set all</translation>
    </message>
    <message>
        <source>传感器类型</source>
        <translation>Sensor type</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>不支持</source>
        <translation>n/a</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Stop bits</translation>
    </message>
    <message>
        <source>PC端不支持1.5，可使用2.0停止位测试</source>
        <translation>The PC side has no 1.5; test with 2.0 stop bits</translation>
    </message>
    <message>
        <source>站地址设置</source>
        <translation>Station address</translation>
    </message>
    <message>
        <source>随机ID，会重复</source>
        <translation>Random ID; it may repeat</translation>
    </message>
    <message>
        <source>本软件不支持43000波特率
自动查找功能只能接一个设备
8种热电偶类型可选择，
正负温测量，温度精确到一位小数点
</source>
        <translation>This software does not support 43000 baud
Search works with one device on the line only
8 thermocouple types to choose from,
measures above and below zero, to one decimal place
</translation>
    </message>
    <message>
        <source>请选择</source>
        <translation>Choose</translation>
    </message>
    <message>
        <source>未发现串口!</source>
        <translation>No serial port found!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>请先选择波特率</source>
        <translation>Choose a baud rate first</translation>
    </message>
    <message>
        <source>正在自动查找, 请稍候!</source>
        <translation>Searching, please wait!</translation>
    </message>
    <message>
        <source>串口已断开!</source>
        <translation>The serial port is disconnected!</translation>
    </message>
    <message>
        <source>开始检测: COM-%1, 波特率 = %2</source>
        <translation>Testing: COM-%1, baud rate = %2</translation>
    </message>
    <message>
        <source>完成检测: COM-%1, 波特率 = %2, </source>
        <translation>Tested: COM-%1, baud rate = %2, </translation>
    </message>
    <message>
        <source>通讯正常</source>
        <translation>communication ok</translation>
    </message>
    <message>
        <source>通讯超时</source>
        <translation>no answer in time</translation>
    </message>
    <message>
        <source>收到: <byte value="xd"/>
    </source>
        <translation>Received: <byte value="xd"/>
    </translation>
    </message>
    <message>
        <source>检测完成!</source>
        <translation>Search finished!</translation>
    </message>
    <message>
        <source>串口未打开!</source>
        <translation>The serial port is not open!</translation>
    </message>
    <message>
        <source>发送: <byte value="xd"/>
</source>
        <translation>Sent: <byte value="xd"/>
</translation>
    </message>
    <message>
        <source>接收: <byte value="xd"/>
</source>
        <translation>Received: <byte value="xd"/>
</translation>
    </message>
</context>
<context>
    <name>frmSplash</name>
    <message>
        <source>TQ84 温度变送模块调试软件 Halvorn</source>
        <translation>TQ84 Temperature Transmitter Setup Tool Halvorn</translation>
    </message>
    <message>
        <source>版权信息</source>
        <translation>Copyright</translation>
    </message>
</context>
</TS>
